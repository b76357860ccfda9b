// The browser component over WebKitWebView.

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "cef/cef_webkit.h"
#include "cef/file_address.h"
#include "cef/uFMXChromium.h"
#include "fmx/classes.h"
#include "fmx/forms.h"
#include "win32/posix_internal.h"

std::string cefwebkit::WindowMessageDir() { return win32_posix::RuntimeDir(); }

// ---- window parent ----------------------------------------------------------------------

TFMXWindowParent::TFMXWindowParent(TComponent* AOwner) : TNativeControl(AOwner, gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {}

TFMXWindowParent::~TFMXWindowParent() = default;

void TFMXWindowParent::UpdateSize() {
  if (ParentForm()) ParentForm()->Realign();
}

// ---- component ------------------------------------------------------------------------

namespace {
uint32_t lastDownloadId = 0;

// The runtime's network error codes for WebKit's load errors.
int ErrorCode(const GError* e) {
  if (!e) return -2;
  if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return -3;
  // A navigation turned into a download ends its load this way; the runtime calls it aborted.
  if (e->domain == WEBKIT_POLICY_ERROR && e->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
    return -3;
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_NOT_FOUND) return -6;
  if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) return -6;
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CONNECTION_REFUSED) return -102;
  return -2;
}

}  // namespace

struct TFMXChromium::Impl {
  TFMXChromium* self;
  bool failed = false;        // the current load has failed: its end is no load end
  bool closing = false;
  bool beforeCloseSent = false;
  std::string pendingUrl;     // waits for the trusted hosts' certificates
  int pendingHandshakes = 0;
  // A download is written under a name of its own beside its destination and renamed to
  // the destination only once it is whole: a file the user chose to replace is replaced by
  // a complete one or not at all.
  struct Download {
    ICefDownloadItem item;
    std::string partial;   // where WebKit writes it
    bool created = false;  // WebKit has made the partial file
    // The partial name and the one WebKit writes beside it (moved onto the partial name
    // when whole) are held as in use from the moment they are chosen until the download
    // ends, as the runtime holds its file open: deleting them fails, so the clearing of a
    // folder cannot take a running download's data away, not even before WebKit has told
    // that it made them.
    uint64_t holds[2] = {0, 0};
  };
  std::map<WebKitDownload*, Download> downloads;

  // ---- certificates of the trusted hosts ----
  // Each trusted host's certificate is fetched with a handshake that accepts anything and
  // is then allowed for that host alone, before the page that may talk to it loads.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  static gboolean AcceptAny(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }
  static void OnEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection, gpointer) {
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING)
      g_signal_connect(connection, "accept-certificate", G_CALLBACK(AcceptAny), nullptr);
  }
  struct Pending {
    std::weak_ptr<bool> alive;
    TFMXChromium* owner;
    std::string host;
  };
  static void OnConnected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GSocketConnection* conn = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr);
    if (conn) {
      // The TLS connection is the base stream of the wrapper the client hands back.
      GIOStream* stream = G_IO_STREAM(conn);
      if (G_IS_TCP_WRAPPER_CONNECTION(conn))
        stream = g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(conn));
      GTlsCertificate* cert = nullptr;
      if (G_IS_TLS_CONNECTION(stream)) cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream));
      if (cert && cefwebkit::Context()) {
        std::string host = p->host.substr(0, p->host.rfind(':') == std::string::npos ? p->host.size() : p->host.rfind(':'));
        webkit_web_context_allow_tls_certificate_for_host(cefwebkit::Context(), cert, host.c_str());
      }
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      g_object_unref(conn);
    }
    if (p->alive.expired()) return;
    Impl* impl = p->owner->impl_.get();
    if (--impl->pendingHandshakes == 0 && !impl->pendingUrl.empty()) {
      std::string url = std::move(impl->pendingUrl);
      impl->pendingUrl.clear();
      if (p->owner->view_) webkit_web_view_load_uri(p->owner->view_, url.c_str());
    }
  }

  void Load(const std::string& address) {
    // A plain file path (with a query) is taken as the file's address, its query kept.
    std::string url = address;
    if (!url.empty() && url[0] == '/') {
      size_t q = url.find('?');
      gchar* uri = g_filename_to_uri(url.substr(0, q).c_str(), nullptr, nullptr);
      if (uri) url = std::string(uri) + (q == std::string::npos ? "" : url.substr(q));
      g_free(uri);
    }
    const TCefApplication* app = GlobalCEFApp;
    if (!app || !app->IgnoreCertificateErrors || app->TrustedHosts.empty()) {
      webkit_web_view_load_uri(self->view_, url.c_str());
      return;
    }
    pendingUrl = url;
    if (pendingHandshakes > 0) return;  // the running handshakes load it when they end
    for (const std::string& h : app->TrustedHosts) {
      GSocketClient* client = g_socket_client_new();
      g_socket_client_set_tls(client, TRUE);
      g_socket_client_set_timeout(client, 5);
      g_signal_connect(client, "event", G_CALLBACK(OnEvent), nullptr);
      ++pendingHandshakes;
      g_socket_client_connect_to_host_async(client, h.c_str(), 443, nullptr, OnConnected,
                                            new Pending{alive, self, h});
      g_object_unref(client);
    }
  }

  // ---- view signals ----
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    TFMXChromium* c = impl->self;
    if (event == WEBKIT_LOAD_STARTED) {
      impl->failed = false;
      if (c->OnLoadStart) c->OnLoadStart(c, c->frame_);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (impl->failed) return;  // a failed load has no end, only its error
      int status = 0;
      if (WebKitWebResource* r = webkit_web_view_get_main_resource(c->view_))
        if (WebKitURIResponse* resp = webkit_web_resource_get_response(r)) status = int(webkit_uri_response_get_status_code(resp));
      if (c->OnLoadEnd) c->OnLoadEnd(c, c->frame_, status);
    }
  }
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    TFMXChromium* c = impl->self;
    impl->failed = true;
    if (c->OnLoadError) c->OnLoadError(c, c->frame_, ErrorCode(error), error ? error->message : "", uri ? uri : "");
    return TRUE;  // no error page of WebKit's own
  }
  static void OnProgress(WebKitWebView* view, GParamSpec*, gpointer data) {
    TFMXChromium* c = static_cast<Impl*>(data)->self;
    if (c->OnLoadingProgressChange) c->OnLoadingProgressChange(c, webkit_web_view_get_estimated_load_progress(view));
  }
  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    TFMXChromium* c = static_cast<Impl*>(data)->self;
    const gchar* t = webkit_web_view_get_title(view);
    if (c->OnTitleChange) c->OnTitleChange(c, t ? t : "");
  }
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    TFMXChromium* c = static_cast<Impl*>(data)->self;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (c->FileUrlFolders.empty()) return FALSE;
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      // A file that is not there may be asked for: its load fails as a missing file.
      if (uri && g_str_has_prefix(uri, "file:")) {
        if (!cefpath::FileInFolders(uri, c->FileUrlFolders, false)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitResponsePolicyDecision* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* resp = webkit_response_policy_decision_get_response(r);
      bool attachment = false;
      if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(resp)) {
        const char* cd = soup_message_headers_get_one(h, "Content-Disposition");
        attachment = cd && g_ascii_strncasecmp(cd, "attachment", 10) == 0;
      }
      if (attachment || !webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  // The close event: the browser closes now, goes with its window parent (delay), or stays
  // (cancel). Closing, the browser is gone once OnBeforeClose comes.
  void RaiseClose() {
    TCefCloseBrowserAction action = TCefCloseBrowserAction::cbaClose;
    if (self->OnClose) self->OnClose(self, action);
    if (action == TCefCloseBrowserAction::cbaCancel) {
      closing = false;
      return;
    }
    closing = true;
    if (action == TCefCloseBrowserAction::cbaClose && self->view_)
      gtk_widget_destroy(GTK_WIDGET(self->view_));  // OnBeforeClose follows from its destruction
  }
  // The page's window.close(): the same close event as a close of the browser, which the
  // window answers (a secondary window closes, the main window hides).
  static void OnCloseRequest(WebKitWebView*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    if (impl->closing) return;
    std::weak_ptr<bool> alive = impl->alive;
    TThread::ForceQueue(nullptr, [impl, alive] {
      if (!alive.expired() && impl->self->view_ && !impl->closing) impl->RaiseClose();
    });
  }
  static void OnViewDestroyed(GtkWidget*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    TFMXChromium* c = impl->self;
    g_object_unref(c->view_);
    c->view_ = nullptr;
    c->parent_ = nullptr;
    *impl->alive = false;
    impl->alive = std::make_shared<bool>(true);
    // The handshakes still running were the gone view's: they end without counting, and a
    // browser made again on this component starts its own.
    impl->pendingHandshakes = 0;
    impl->pendingUrl.clear();
    if (impl->closing && !impl->beforeCloseSent) {
      impl->beforeCloseSent = true;
      std::weak_ptr<bool> alive = impl->alive;
      TThread::ForceQueue(nullptr, [c, alive] {
        if (!alive.expired() && c->OnBeforeClose) c->OnBeforeClose(c);
      });
    }
  }

  // ---- downloads ----
  // A name in the destination's folder that nothing has: hidden, and short whatever the
  // destination's own name, so it fits wherever that does.
  static std::string PartialBeside(const std::string& destination) {
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash);
    char name[48];
    std::snprintf(name, sizeof name, "/.download-%08x%08x.part", g_random_int(), g_random_int());
    return folder + name;
  }
  static void HoldPartial(Download& d) {
    d.holds[0] = win32::HoldFileName(d.partial);
    d.holds[1] = win32::HoldFileName(d.partial + ".wkdownload");
  }
  static void ReleasePartial(Download& d) {
    for (uint64_t& hold : d.holds) {
      if (hold) win32::ReleaseFileName(hold);
      hold = 0;
    }
  }
  static void RemovePartial(Download& d) {
    ReleasePartial(d);
    if (d.created && !d.partial.empty()) g_unlink(d.partial.c_str());
    d.created = false;
  }
  static gboolean OnDecideDestination(WebKitDownload* d, gchar* suggested, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    TFMXChromium* c = impl->self;
    Download& download = impl->downloads[d];
    ICefDownloadItem& item = download.item;
    item.SuggestedFileName = suggested ? suggested : "";
    ICefBeforeDownloadCallback cb;
    if (c->OnBeforeDownload) c->OnBeforeDownload(c, item, item.SuggestedFileName, cb);
    if (!cb.Continued()) {
      webkit_download_cancel(d);
      return TRUE;
    }
    item.FullPath = cb.Path();
    // The partial name is new: WebKit refuses to write over a file that is there.
    download.partial = PartialBeside(cb.Path());
    HoldPartial(download);
    gchar* uri = g_filename_to_uri(download.partial.c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(d, uri);
    else webkit_download_cancel(d);
    g_free(uri);
    return TRUE;
  }
  static void OnCreatedDestination(WebKitDownload* d, gchar*, gpointer data) {
    auto it = static_cast<Impl*>(data)->downloads.find(d);
    if (it == static_cast<Impl*>(data)->downloads.end()) return;
    it->second.created = true;
  }
  static void OnDownloadProgress(WebKitDownload* d, GParamSpec*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(d);
    if (it == impl->downloads.end() || it->second.item.IsComplete) return;
    ICefDownloadItem& item = it->second.item;
    item.PercentComplete = int(std::floor(webkit_download_get_estimated_progress(d) * 100));
    if (item.PercentComplete >= 100) return;  // the end is told by "finished"
    if (impl->self->OnDownloadUpdated) impl->self->OnDownloadUpdated(impl->self, item);
  }
  static void OnDownloadFailed(WebKitDownload* d, GError*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(d);
    if (it == impl->downloads.end()) return;
    it->second.item.IsInProgress = false;
    it->second.item.IsCanceled = true;
  }
  // WebKit ends a download whose connection closed early as finished; the runtime calls
  // it interrupted. Only a body sent as it is can be measured against its announced length.
  static bool EndedShort(WebKitDownload* d) {
    WebKitURIResponse* response = webkit_download_get_response(d);
    if (!response) return false;
    const guint64 announced = webkit_uri_response_get_content_length(response);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    if (announced == 0 || (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)) return false;
    return webkit_download_get_received_data_length(d) < announced;
  }
  static void OnDownloadFinished(WebKitDownload* d, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(d);
    if (it == impl->downloads.end()) return;
    Download download = it->second;
    impl->downloads.erase(it);
    if (EndedShort(d)) download.item.IsCanceled = true;
    g_object_unref(d);
    ICefDownloadItem& item = download.item;
    ReleasePartial(download);
    if (!item.IsCanceled && !item.FullPath.empty() && g_rename(download.partial.c_str(), item.FullPath.c_str()) != 0)
      item.IsCanceled = true;  // it cannot take the destination's place
    item.IsInProgress = false;
    if (item.IsCanceled) {
      RemovePartial(download);
      if (impl->self->OnDownloadUpdated) impl->self->OnDownloadUpdated(impl->self, item);
      return;
    }
    item.IsComplete = true;
    item.PercentComplete = 100;
    if (impl->self->OnDownloadUpdated) impl->self->OnDownloadUpdated(impl->self, item);
  }
  void TakeDownload(WebKitDownload* d) {
    ICefDownloadItem item;
    item.Id = ++lastDownloadId;
    WebKitURIRequest* req = webkit_download_get_request(d);
    item.Url = item.OriginalUrl = req ? webkit_uri_request_get_uri(req) : "";
    item.IsInProgress = true;
    downloads[d].item = item;
    g_object_ref(d);
    g_signal_connect(d, "decide-destination", G_CALLBACK(OnDecideDestination), this);
    g_signal_connect(d, "created-destination", G_CALLBACK(OnCreatedDestination), this);
    g_signal_connect(d, "notify::estimated-progress", G_CALLBACK(OnDownloadProgress), this);
    g_signal_connect(d, "failed", G_CALLBACK(OnDownloadFailed), this);
    g_signal_connect(d, "finished", G_CALLBACK(OnDownloadFinished), this);
  }
};

namespace {
// Downloads come from the context; each goes to the component of its view.
std::vector<TFMXChromium*> components;
}  // namespace

void ICefBeforeDownloadCallback::Cont(const std::string& downloadPath, bool) {
  continued_ = !downloadPath.empty();
  path_ = downloadPath;
}

bool ICefFrame::IsValid() const { return owner_->Initialized(); }
std::string ICefFrame::GetUrl() const {
  if (!owner_->View()) return {};
  const gchar* u = webkit_web_view_get_uri(owner_->View());
  return u ? u : "";
}
void ICefFrame::LoadUrl(const std::string& url) { owner_->LoadURL(url); }
void ICefFrame::ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int startLine) {
  owner_->ExecuteJavaScript(code, scriptUrl, startLine);
}

TFMXChromium::TFMXChromium(TComponent* AOwner)
    : TComponent(AOwner), frame_(std::make_shared<ICefFrame>(this)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  components.push_back(this);
}

TFMXChromium::~TFMXChromium() {
  components.erase(std::remove(components.begin(), components.end(), this), components.end());
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, impl_.get());
    g_object_unref(view_);
    view_ = nullptr;
  }
  // Downloads of a browser that goes end with it, and leave nothing half written behind.
  for (auto& [d, download] : impl_->downloads) {
    g_signal_handlers_disconnect_by_data(d, impl_.get());
    webkit_download_cancel(d);
    Impl::RemovePartial(download);
    g_object_unref(d);
  }
  *impl_->alive = false;
}

bool TFMXChromium::CreateBrowser(TFMXWindowParent* parent, const std::string& url) {
  WebKitWebContext* context = cefwebkit::Context();
  if (view_) return true;
  if (!context || !parent || !parent->NativeWidget()) return false;
  static bool downloadsWatched = false;
  if (!downloadsWatched) {
    downloadsWatched = true;
    g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                       WebKitWebView* v = webkit_download_get_web_view(d);
                       for (TFMXChromium* c : components)
                         if (v && c->View() == v) c->impl_->TakeDownload(d);
                     }),
                     nullptr);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (AllowUniversalFileAccess && GlobalCEFApp && GlobalCEFApp->AllowUniversalAccessFromFileUrls) {
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  }
  if (GlobalCEFApp && !GlobalCEFApp->EnableGPU)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  parent_ = parent;
  impl_->closing = impl_->beforeCloseSent = false;
  Impl* impl = impl_.get();
  g_signal_connect(view_, "load-changed", G_CALLBACK(Impl::OnLoadChanged), impl);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Impl::OnLoadFailed), impl);
  g_signal_connect(view_, "notify::estimated-load-progress", G_CALLBACK(Impl::OnProgress), impl);
  g_signal_connect(view_, "notify::title", G_CALLBACK(Impl::OnTitle), impl);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), impl);
  g_signal_connect(view_, "destroy", G_CALLBACK(Impl::OnViewDestroyed), impl);
  g_signal_connect(view_, "close", G_CALLBACK(Impl::OnCloseRequest), impl);
  GtkWidget* box = parent->NativeWidget();
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  std::weak_ptr<bool> alive = impl_->alive;
  TThread::ForceQueue(nullptr, [this, alive] {
    if (!alive.expired() && OnAfterCreated) OnAfterCreated(this);
  });
  if (!url.empty()) impl_->Load(url);
  return true;
}

void TFMXChromium::LoadURL(const std::string& url) {
  if (view_) impl_->Load(url);
}

void TFMXChromium::ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, code.c_str(), gssize(code.size()), nullptr,
                                      scriptUrl.empty() ? nullptr : scriptUrl.c_str(), nullptr, nullptr, nullptr);
}

void TFMXChromium::ShowDevTools(int, int) {
  if (!view_) return;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

void TFMXChromium::CloseBrowser(bool) {
  if (!view_ || impl_->closing) return;
  impl_->closing = true;
  std::weak_ptr<bool> alive = impl_->alive;
  TThread::ForceQueue(nullptr, [this, alive] {
    if (!alive.expired() && view_) impl_->RaiseClose();
  });
}
