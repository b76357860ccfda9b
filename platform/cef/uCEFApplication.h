// The browser runtime's application object: its settings, the start of the main process
// (the program that shows browsers) and of a child process, and its destruction.
//
// Linux: WebKitGTK. The main process holds one web context; its website data manager
// keeps data under RootCache and the cache under Cache, its preferred language is
// Locale, and its web processes run in WebKit's bubblewrap sandbox unless NoSandbox.
// Every web process loads the layer's web-process extension (FrameworkDirPath +
// "/webext"), which starts BrowserSubprocessPath once, as a renderer child over a socket
// pair; the child runs StartSubProcess, whose OnWebKitInitialized registers its V8
// extensions, and then answers every native call of its pages.
//
// FrameworkDirPath, ResourcesDirPath, LocalesDirPath, LocalesRequired and EnableGPU are
// kept for what they say on Windows; WebKit itself comes with the system.
//
// Threads: the UI thread of the main process; in a child, the thread that calls
// StartSubProcess.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TCefApplication {
 public:
  TCefApplication();
  ~TCefApplication();
  TCefApplication(const TCefApplication&) = delete;
  TCefApplication& operator=(const TCefApplication&) = delete;

  std::string FrameworkDirPath;
  std::string ResourcesDirPath;
  std::string LocalesDirPath;
  std::string RootCache;
  std::string Cache;
  bool EnableGPU = false;
  bool NoSandbox = true;
  // Certificate errors are accepted only for the hosts of TrustedHosts: the layer fetches
  // each one's certificate before a page loads and allows that certificate for it.
  bool IgnoreCertificateErrors = false;
  std::string AcceptLanguageList;
  std::string LocalesRequired;
  std::string Locale;
  // Given only to browsers that ask for it (TFMXChromium::AllowUniversalFileAccess).
  bool AllowUniversalAccessFromFileUrls = false;
  std::string BrowserSubprocessPath;
  // Pages whose frames get the registered extensions: documents from the main program's
  // folder, and documents from these hosts ("host" or "host:port"; http and https).
  std::vector<std::string> TrustedHosts;

  // Raised once in each renderer child, when extensions may be registered.
  std::function<void()> OnWebKitInitialized;

  // The main process: sets up the web context. False when it cannot (the child-process
  // executable or the extension is missing, or no display); the reason goes to standard error.
  bool StartMainProcess();
  // The child process: serves its web process until that ends; false when this process
  // was not started as a child of the runtime (its command line has no socket).
  bool StartSubProcess();

  // The layer's own workings.
  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

extern TCefApplication* GlobalCEFApp;
// Frees the global application object; GlobalCEFApp becomes null.
void DestroyGlobalCEFApp();
