// File, folder and version functions of the group client. Paths are UTF-8; both "/" and
// "\" separate on input, "/" is written. Any thread unless a comment says otherwise.
//
// The system's 64-bit millisecond tick count is the layer's GetTickCount64.
#pragma once

#include <cstdint>
#include <string>

class TBitmap;
class TForm;

// The running executable's folder with a trailing separator.
std::string GetAppDir();
// The folder of an executable path with a trailing separator, every "/./" made "/".
std::string ExtractAppDir(const std::string& ExePath);

// True and "major.minor.patch.build" when the file carries a version resource; false and
// an empty text otherwise.
bool GetFileVersion(const std::string& FileName, std::string& Text);

// Prefix + a new GUID as 36 characters (upper-case hexadecimal digits 8-4-4-4-12, no
// braces) + Suffix. Raises std::runtime_error "无法生成 GUID" when no GUID can be made.
std::string NewUniqueName(const std::string& Prefix, const std::string& Suffix);

// The user's temp folder joined with Name, created with its missing levels; no trailing
// separator. The user's temp folder is "Lumora/Temp" in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), and every level from "Lumora" down is this user's
// alone (mode 0700). Raises std::runtime_error "构建临时文件目录失败" when the folder cannot
// be made, and "临时文件目录的属主或权限不对：" with the level when a level belongs to
// another user, is open to others or is a link.
std::string GetTempSubDir(const std::string& Name);

// Deletes everything inside Folder (the folder stays). Symbolic links are removed, never
// followed. A file that cannot be deleted raises std::filesystem::filesystem_error and
// ends the clearing; a sub-folder that cannot be removed stays.
void ClearDirectory(const std::string& Folder);

// The file's size, -1 when it cannot be read (a folder has size 0).
int64_t GetFileSize64(const std::string& FileName);

// Loads the bitmap from the program's built-in resource of that name. Raises Exception
// when there is no such resource or it is no picture. UI thread.
void LoadFromResource(TBitmap* Bitmap, const std::string& ResName);

// Gives the form's window its own taskbar entry (the app-window style), also when the
// form would otherwise have none. UI thread.
void SetAppWindow(TForm* Form);
