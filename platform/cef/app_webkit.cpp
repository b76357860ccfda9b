// The main process's side of the application object: one WebKit web context.

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "cef/cef_internal.h"
#include "cef/cef_webkit.h"
#include "fmx/internal.h"
#include "win32/windows.h"

namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Slashes(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The file a path leads to, links followed: the sandbox mounts real folders only, and a
// program reached through a link would be missing inside it.
std::string RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  free(r);
  return out;
}

// The child executable as this system names it: "name.exe" is "name" here when only that
// exists, as the process layer runs programs.
std::string ChildPath(const std::string& configured) {
  std::string p = Slashes(configured);
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0 && !IsFile(p)) p.resize(p.size() - 4);
  return p.empty() ? p : RealPath(p);
}

// Every web process learns the child executable, the program's folder and the trusted
// hosts as they are when it starts, so hosts set after the runtime started still count.
void OnInitializeExtensions(WebKitWebContext* context, gpointer) {
  const TCefApplication* app = GlobalCEFApp;
  if (!app) return;
  GVariantBuilder hosts;
  g_variant_builder_init(&hosts, G_VARIANT_TYPE("as"));
  for (const std::string& h : app->TrustedHosts) g_variant_builder_add(&hosts, "s", h.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(ssas)", ChildPath(app->BrowserSubprocessPath).c_str(), win32::ExeDir().c_str(), &hosts));
}

void ReleaseContext(void* context) { g_object_unref(context); }

}  // namespace

namespace cefwebkit {
std::string ExtensionDir(const TCefApplication& app) {
  std::string base = app.FrameworkDirPath.empty() ? win32::ExeDir() + "/cef" : Slashes(app.FrameworkDirPath);
  return base + "/webext";
}

WebKitWebContext* Context() {
  return GlobalCEFApp ? static_cast<WebKitWebContext*>(GlobalCEFApp->impl()->context) : nullptr;
}
}  // namespace cefwebkit

bool TCefApplication::StartMainProcess() {
  if (impl_->context) return true;
  const std::string extDir = RealPath(cefwebkit::ExtensionDir(*this));
  if (!IsFile(extDir + "/" + cefwebkit::kExtensionFile)) {
    std::fprintf(stderr, "browser runtime: the web-process extension is missing in %s\n", extDir.c_str());
    return false;
  }
  const std::string child = ChildPath(BrowserSubprocessPath);
  if (!child.empty() && !IsFile(child)) {
    std::fprintf(stderr, "browser runtime: the child-process executable %s is missing\n", child.c_str());
    return false;
  }
  // WebKit's web context needs the toolkit, and the toolkit a display; without one the
  // context would end the process inside GTK.
  std::string why;
  if (!fmx::StartToolkit(&why)) {
    std::fprintf(stderr, "browser runtime: %s\n", why.c_str());
    return false;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", RootCache.empty() ? nullptr : Slashes(RootCache).c_str(),
      "base-cache-directory", Cache.empty() ? nullptr : Slashes(Cache).c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Certificate errors stay errors; the trusted hosts' certificates are allowed one by one.
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  std::string lang = !Locale.empty() ? Locale : AcceptLanguageList;
  if (!lang.empty()) {
    const gchar* languages[] = {lang.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
  }
  webkit_web_context_set_web_extensions_directory(context, extDir.c_str());
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(OnInitializeExtensions), nullptr);
  if (!NoSandbox) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // The extension and the child it starts run inside the web process's sandbox: both
    // folders, and the window-message folder the child sends through, are mounted there;
    // so is the program's folder, where the extension resolves the links of the documents
    // it trusts as they resolve outside. All read-only: connecting to a window's socket
    // needs no write access to its folder, and a web process taken over must not remove
    // or replace the sockets of Zenfa and the overlay.
    webkit_web_context_add_path_to_sandbox(context, extDir.c_str(), TRUE);
    if (!child.empty()) webkit_web_context_add_path_to_sandbox(context, Folder(child).c_str(), TRUE);
    webkit_web_context_add_path_to_sandbox(context, RealPath(win32::ExeDir()).c_str(), TRUE);
    webkit_web_context_add_path_to_sandbox(context, cefwebkit::WindowMessageDir().c_str(), TRUE);
  }
  impl_->context = context;
  impl_->release = ReleaseContext;
  return true;
}
