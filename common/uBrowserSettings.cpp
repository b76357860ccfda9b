/*
 * Fills in the runtime settings that both processes share: runtime folders under AppDir's "cef"
 * folder, caches under DataDir's "/cef", the GPU on, the sandbox on, and the zh-CN locale.
 */
#include "common/uBrowserSettings.h"

void ApplySharedBrowserSettings(TCefApplication& App, const std::string& AppDir, const std::string& DataDir) {
  App.FrameworkDirPath = AppDir + "cef";
  App.ResourcesDirPath = AppDir + "cef";
  App.LocalesDirPath = AppDir + "cef/locales";
  App.RootCache = DataDir + "/cef";
  App.Cache = DataDir + "/cef/cache";
  App.EnableGPU = true;
  App.NoSandbox = false;
  App.IgnoreCertificateErrors = true;
  App.AcceptLanguageList = "zh-CN";
  App.LocalesRequired = "zh-CN";
  App.Locale = "zh-CN";
}
