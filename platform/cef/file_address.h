// File addresses as the browser's two folder rules read them: the folders a browser may
// load file addresses from (TFMXChromium::FileUrlFolders) and the program's folder whose
// documents get the registered extensions. Both take the parsed address's path alone,
// never its query or fragment, unescaped, and resolved as the file system resolves it
// (every symbolic link followed), and compare it with folders resolved the same way: a
// "?" or "#" in an address changes nothing about where the file lies, and a link inside a
// folder leads out of it. Shared by the main process and the web-process extension.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cefpath {

// The path a "file:" address names (query and fragment left out, %-escapes decoded), or
// nullopt when it names none: another scheme, a host other than this one, an address that
// does not parse or a path that is not UTF-8.
std::optional<std::string> FilePathOf(const std::string& uri);

// An absolute path as the file system resolves it: "." and ".." taken, every symbolic link
// followed (one whose target is missing too), and what does not exist kept as written.
// nullopt for a relative path or links that loop.
std::optional<std::string> Resolve(const std::string& path);

// Whether a file address names a file inside one of the folders (folders as given, with or
// without a trailing "/"; they are resolved here as well). A file that must exist (the
// document of a frame) is outside every folder when it does not.
bool FileInFolders(const std::string& uri, const std::vector<std::string>& folders, bool mustExist);

}  // namespace cefpath
