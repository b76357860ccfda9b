/*
 * Exercises the layer's kernel objects and process calls on a POSIX system. It covers events and
 * waits, mutexes and critical sections, threads, processes started through ShellExecuteExW, the
 * desktop opener for documents and web addresses, named mutexes shared with another process, crash
 * hooks, files with Windows dispositions and sharing rules, and the system time. The process tests
 * run the separate win32_test_helper program and drive it with a command word such as exit, sleep,
 * record, hold-mutex, crash or crash-log. Files the tests make live under the build folder's tmp
 * folder with the process id in their names, and the tests remove them at the end.
 */
#include "win32/windows.h"
#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kHelper = std::string(LUMORA_BIN_DIR) + "/win32_test_helper";

// Starts the helper with a command line; returns its process handle.
HANDLE StartHelper(const std::string& parameters) {
  std::u16string file = Utf8ToUtf16(kHelper);
  std::u16string params = Utf8ToUtf16(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return nullptr;
  return info.hProcess;
}

bool WaitForFile(const std::string& path, int seconds = 30) {
  // Polls every 10 ms, a hundred times a second, so the default of 30 seconds allows 3000 checks.
  for (int i = 0; i < seconds * 100; ++i) {
    if (fs::exists(path)) return true;
    Sleep(10);
  }
  return false;
}

std::string TempPath(const std::string& name) {
  // Only builds the name. Callers create the tmp folder before they write there.
  return (fs::path(LUMORA_BINARY_DIR) / "tmp" / (name + "." + std::to_string(getpid()))).string();
}

TEST(Event, AutoResetWakesOneWaitAndManualResetStaysSet) {
  struct Case {
    BOOL manual;
    DWORD secondWait;
  };
  // With auto-reset, the wait that wakes consumes the signal, so the second wait times out. With
  // manual reset, the event stays signalled until ResetEvent.
  for (Case c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
    HANDLE e = CreateEventW(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // Signals after 20 ms, so the long wait below really blocks before it wakes.
    std::thread t([e] {
      Sleep(20);
      SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait) << "manual=" << c.manual;
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // The thread is joined before the handle is closed, since the thread uses that handle.
    t.join();
    EXPECT_TRUE(CloseHandle(e));
  }
}

TEST(Wait, MultipleObjectsAnyReportsTheFirstSignalledAndAllNeedsEvery) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(e[2]);
  // With only the third event set, the any-wait reports index 2. Once the second is set too, the
  // lowest signalled index, 1, wins.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A wait for all still times out while the first event is unset.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 10), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  for (auto h : e) CloseHandle(h);
  // The handles are closed now, so waiting on one and closing it again both fail.
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(e[0]));
}

TEST(Mutex, RecursiveForTheOwnerAndExclusiveForOthers) {
  // Created with initial ownership, so this thread holds the mutex once before the wait below.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner again: count 2
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  // Two acquisitions need two releases, and the third release finds the mutex no longer owned.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    // Once the mutex is free, another thread can take it, and that thread must release it before
    // ending.
    other = WaitForSingleObject(m, 1000);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  BOOL otherGot = TRUE;
  // The section has been entered twice by this thread, so another thread's try is refused.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    // On success the thread leaves again, so the section is free before it is deleted.
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&cs);
}

DWORD WINAPI ThreadBody(LPVOID p) {
  auto* counter = static_cast<std::atomic<int>*>(p);
  // Each thread adds 1000 through the shared atomic, so four threads reach 4000. The return value
  // 77 becomes the thread's exit code.
  for (int i = 0; i < 1000; ++i) ++*counter;
  return 77;
}

TEST(Thread, HandleSignalsAtReturnWithTheExitCode) {
  std::atomic<int> counter{0};
  DWORD id = 0;
  HANDLE threads[4];
  for (auto& t : threads) {
    // id is overwritten on each pass; the test only checks that it is non-zero.
    t = CreateThread(nullptr, 0, ThreadBody, &counter, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
  }
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(counter.load(), 4000);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(threads[0], &code));
  EXPECT_EQ(code, 77u);
  for (auto t : threads) CloseHandle(t);
}

TEST(Process, ExitCodeOfAProgramThatReturns) {
  // The helper ends on its own with the code given after exit.
  HANDLE p = StartHelper("exit 42");
  ASSERT_NE(p, nullptr);
  EXPECT_NE(GetProcessId(p), 0u);
  ASSERT_EQ(WaitForSingleObject(p, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_FALSE(TerminateProcess(p, 1));  // already ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(p);
}

TEST(Process, TerminateEndsItWithTheGivenCode) {
  // The sleep command keeps the helper running until it is terminated, so it reports STILL_ACTIVE
  // and a short wait times out.
  HANDLE p = StartHelper("sleep");
  ASSERT_NE(p, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(p, 50), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(p, 4));
  ASSERT_EQ(WaitForSingleObject(p, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 4u);
  CloseHandle(p);
}

TEST(Process, ExeNameRunsTheProgramOfThisPlatformAndMissingFilesFail) {
  std::u16string dir = Utf8ToUtf16(LUMORA_BIN_DIR);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // The .exe name together with lpDirectory must find the helper, whose path is used without that
  // extension elsewhere in this file. The quoted argument arrives as 7.
  info.lpFile = u"win32_test_helper.exe";
  info.lpDirectory = dir.c_str();
  info.lpParameters = u"exit \"7\"";
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hProcess);
  info.lpFile = u"NoSuchProgram.exe";
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST(Process, DocumentsWebAddressesAndExplorerFoldersGoToTheDesktopOpener) {
  fs::create_directories(fs::path(LUMORA_BINARY_DIR) / "tmp");
  std::string record = TempPath("opener-args");
  std::string opener = TempPath("opener.sh");
  {
    std::ofstream script(opener);
    // The opener script hands its arguments to the helper's record command, so the first line of
    // the record file shows what the opener received.
    script << "#!/bin/sh\nexec " << kHelper << " record " << record << " \"$@\"\n";
  }
  // Owner rights include execute, which running the script needs.
  fs::permissions(opener, fs::perms::owner_all);
  win32_testing::SetShellOpener(opener);
  std::string doc = TempPath("课件.pptx");
  std::ofstream(doc) << "x";
  std::u16string wdoc = Utf8ToUtf16(doc);
  struct Case {
    const char* what;
    std::u16string file, parameters;
    std::string expected;
  };
  // Explorer with /select opens the file's folder. Explorer on a quoted folder gets that folder
  // unquoted. A web address passes through unchanged, backslash included.
  const Case cases[] = {
      {"a document", wdoc, u"", doc},
      {"explorer selecting a file", u"Explorer.exe", u"/select, " + wdoc, fs::path(doc).parent_path().string()},
      {"explorer on a folder", u"explorer.exe", u"\"" + Utf8ToUtf16(LUMORA_BINARY_DIR) + u"\"", LUMORA_BINARY_DIR},
      {"a web address, kept as it is", u"https://lumora.example/a\\b?x=1", u"", "https://lumora.example/a\\b?x=1"},
  };
  for (const Case& c : cases) {
    // Removed first, so a line left by the previous case cannot pass for this one.
    fs::remove(record);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"open";
    info.lpFile = c.file.c_str();
    info.lpParameters = c.parameters.c_str();
    info.nShow = SW_SHOWNA;
    ASSERT_TRUE(ShellExecuteExW(&info)) << c.what;
    // The wait makes sure the record is written before it is read.
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0) << c.what;
    CloseHandle(info.hProcess);
    std::ifstream in(record);
    std::string arg;
    std::getline(in, arg);
    EXPECT_EQ(arg, c.expected) << c.what;
  }
  // Clears the opener so later tests are not routed to the script.
  win32_testing::SetShellOpener("");
  fs::remove(doc);
  fs::remove(opener);
  fs::remove(record);
}

TEST(NamedMutex, SecondCreateInTheSameProcessSeesItExists) {
  // The process id keeps the name from clashing with other runs.
  std::u16string name = u"Local\\LumoraTest-" + Utf8ToUtf16(std::to_string(getpid()));
  HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(first, nullptr);
  // Creating a new name sets the last error to success, which is how callers tell a first creation
  // from a second one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(second);
  CloseHandle(first);
  // Once both handles are closed the name no longer exists, so it is created anew.
  HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST(NamedMutex, HeldByAnotherProcessUntilThatProcessDies) {
  fs::create_directories(fs::path(LUMORA_BINARY_DIR) / "tmp");
  std::string ready = TempPath("mutex-ready");
  fs::remove(ready);
  std::string name = "Local\\ZenfaSingleInstance-" + std::to_string(getpid());
  // The helper takes the mutex and is given the ready file; the test waits for that file before it
  // tries the name here.
  HANDLE holder = StartHelper("hold-mutex \"" + name + "\" " + ready);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(WaitForFile(ready));
  HANDLE mine = CreateMutexW(nullptr, TRUE, Utf8ToUtf16(name).c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The other process owns the mutex, so this handle opens but cannot acquire it.
  EXPECT_EQ(WaitForSingleObject(mine, 20), WAIT_TIMEOUT);
  // A holder that dies without closing anything releases the name.
  ASSERT_TRUE(TerminateProcess(holder, 9));
  ASSERT_EQ(WaitForSingleObject(holder, 30000), WAIT_OBJECT_0);
  // The dead holder's ownership passes to this waiter, which then releases it normally.
  EXPECT_EQ(WaitForSingleObject(mine, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mine));
  CloseHandle(mine);
  HANDLE fresh = CreateMutexW(nullptr, TRUE, Utf8ToUtf16(name).c_str());
  // With every handle to it gone, the name is fresh again.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
  CloseHandle(holder);
  fs::remove(ready);
}

TEST(CrashHook, FilterWritesItsLineFromAChildThatReallyCrashes) {
  fs::create_directories(fs::path(LUMORA_BINARY_DIR) / "tmp");
  struct Case {
    const char* kind;
    const char* code;
  };
  for (Case c : {Case{"segv", "C0000005"}, Case{"fpe", "C0000094"}, Case{"ill", "C000001D"},
                 Case{"overflow", "C0000005"}}) {
    std::string log = TempPath(std::string("crash-") + c.kind);
    fs::remove(log);
    HANDLE p = StartHelper("crash " + log + " " + c.kind);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    EXPECT_GT(code, 128u) << c.kind;  // ended by the signal after the filter ran
    CloseHandle(p);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << c.kind;
    // The prefix crash code=0x is thirteen characters, and the eight hex digits of the code make
    // twenty-one.
    EXPECT_EQ(line.substr(0, 21), std::string("crash code=0x") + c.code) << line;
    // The fault address must be reported and not left as zero.
    EXPECT_EQ(line.find("addr=0x0000000000000000"), std::string::npos) << line;
    EXPECT_FALSE(std::getline(in, line)) << "one line per crash";
    fs::remove(log);
  }
}

TEST(CrashHook, ProgramsOwnHandlerWritesThroughWindowsCallsFromAnyThread) {
  std::string pd = TempPath("crash-pd");
  fs::remove_all(pd);
  fs::create_directories(pd);
  // The old value is saved so it can be put back after the children run.
  std::string old = std::getenv("PROGRAMDATA") ? std::getenv("PROGRAMDATA") : "";
  setenv("PROGRAMDATA", pd.c_str(), 1);  // the child inherits it
  for (const char* kind : {"segv", "thread"}) {
    HANDLE p = StartHelper(std::string("crash-log ") + kind);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    CloseHandle(p);
  }
  // An empty saved value leads to the variable being unset rather than set to empty.
  if (old.empty()) unsetenv("PROGRAMDATA");
  else setenv("PROGRAMDATA", old.c_str(), 1);
  std::ifstream in(pd + "/Lumora/Zenfa/zenfa_crash.txt", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  SYSTEMTIME st;
  GetSystemTime(&st);
  char year[8];
  std::snprintf(year, sizeof year, "%04u-", st.wYear);
  // Both the segv crash and the crash on another thread must leave an access violation line, so
  // the text must appear twice.
  size_t first = all.find(" SEH code=0xC0000005\r\n");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find(" SEH code=0xC0000005\r\n", first + 1), std::string::npos) << "one line per crash: " << all;
  // The file must start with the current UTC year followed by a dash.
  EXPECT_EQ(all.rfind(year, 0), 0u) << all;
  fs::remove_all(pd);
}

TEST(Files, WindowsDispositionsAndErrors) {
  std::string dir = TempPath("files");
  fs::remove_all(dir);
  fs::create_directories(fs::path(dir).parent_path());
  std::u16string wdir = Utf8ToUtf16(dir);
  for (auto& c : wdir)
    if (c == u'/') c = u'\\';  // Windows spelling on the way in
  ASSERT_TRUE(CreateDirectoryW(wdir.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(wdir.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Missing parents are not made, so a path two levels deep under a missing folder fails.
  EXPECT_FALSE(CreateDirectoryW((wdir + u"\\missing\\deeper").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  std::u16string file = wdir + u"\\日志.log";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "first\r\n", 7, &n, nullptr));
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // OPEN_ALWAYS opens the existing file and still reports ERROR_ALREADY_EXISTS. FILE_APPEND_DATA
  // puts the write after the first line.
  h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(WriteFile(h, "second\r\n", 8, &n, nullptr));
  CloseHandle(h);
  // The ANSI form, with forward slashes and UTF-8 bytes, reaches the same file.
  h = CreateFileA((dir + "/日志.log").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[64] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "first\r\nsecond\r\n");
  // Reading at the end succeeds with zero bytes instead of failing.
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);  // the end
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(file.c_str()));
  EXPECT_FALSE(DeleteFileW(file.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  fs::remove_all(dir);
}

// A file its writer holds (a download being written keeps an exclusive lock on it, as the
// runtime keeps its file open there) cannot be deleted until the writer lets it go; a
// plain open by someone else does not stop the delete.
TEST(Files, AFileInUseByItsWriterCannotBeDeleted) {
  const std::string dir = TempPath("in-use");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = dir + "/part";
  std::ofstream(file) << "half of it";
  const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Opened read-only like the reader; only the exclusive flock below makes it the writer.
  const int writer = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(DeleteFileA(file.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(file));
  close(writer);
  // Closing the descriptor drops the lock, so the delete succeeds while the reader is still open.
  EXPECT_TRUE(DeleteFileA(file.c_str()));
  EXPECT_FALSE(fs::exists(file));
  close(reader);
  fs::remove_all(dir);
}

// A name held as in use before its file exists (a download's, chosen before the runtime
// makes the file) cannot be deleted once the file is there, under any spelling of its
// path; other names beside it, the same name in another folder, and the name once
// released are deleted as ever.
TEST(Files, AHeldNameCannotBeDeletedWhateverItsSpelling) {
  const std::string dir = TempPath("held"), other = TempPath("held-other");
  for (const std::string& d : {dir, other}) {
    fs::remove_all(d);
    fs::create_directories(d);
  }
  ASSERT_EQ(win32::HoldFileName(dir + "/missing/part"), 0u) << "a folder that is not there holds nothing";
  // Zero means nothing is held. A real hold returns a non-zero token, which ReleaseFileName takes
  // back.
  const uint64_t hold = win32::HoldFileName(dir + "/part");
  ASSERT_NE(hold, 0u);
  struct Case {
    std::string path;
    bool deleted;
  };
  // Doubled slashes, a dot segment, a backslash and a trip through the parent folder all name the
  // held file. A longer name, a prefix of it and the same name in another folder do not.
  const Case cases[] = {
      {dir + "/part", false},
      {dir + "//part", false},
      {dir + "/./part", false},
      {dir + "\\part", false},
      {dir + "/../" + fs::path(dir).filename().string() + "/part", false},
      {dir + "/part2", true},
      {dir + "/par", true},
      {other + "/part", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string file = c.path;
    // The stream needs slashes, while DeleteFileA gets the spelling as written.
    std::replace(file.begin(), file.end(), '\\', '/');
    std::ofstream(file) << "data";
    // Cleared so a sharing violation can only come from this delete.
    SetLastError(0);
    EXPECT_EQ(bool(DeleteFileA(c.path.c_str())), c.deleted);
    if (!c.deleted) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(fs::exists(file), !c.deleted);
  }
  // After release the name is ordinary again and the delete goes through.
  win32::ReleaseFileName(hold);
  EXPECT_TRUE(DeleteFileA((dir + "/part").c_str()));
  EXPECT_FALSE(fs::exists(dir + "/part"));
  fs::remove_all(dir);
  fs::remove_all(other);
}

TEST(SystemTime, UtcFieldsMatchTheCalendar) {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  time_t now = time(nullptr);
  tm ref{};
  // gmtime_r gives the same UTC calendar. tm counts years from 1900 and months from 0, hence the
  // offsets.
  gmtime_r(&now, &ref);
  EXPECT_EQ(st.wYear, ref.tm_year + 1900);
  EXPECT_EQ(st.wMonth, ref.tm_mon + 1);
  EXPECT_EQ(st.wDay, ref.tm_mday);
  EXPECT_EQ(st.wDayOfWeek, ref.tm_wday);
}

}  // namespace
