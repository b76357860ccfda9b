// The layer's web-process extension: loaded by WebKit into every web process of the main
// program. It starts the child-process executable once for its web process, takes the
// extensions the child registers, installs their scripts in the frames of trusted pages,
// and carries each native call to the child and its answer back, synchronously, on the
// web process's main thread.
//
// Built without sanitizers: WebKit's web process does not carry their run-time.

#include <gio/gio.h>
#include <jsc/jsc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cef/cef_internal.h"
#include "cef/cef_wire.h"
#include "cef/file_address.h"

namespace {

// How long a page's call waits for the child's answer. The child's own sends give up
// after 300 ms each, so a child that takes this long is stuck (the margin is for a loaded
// machine): the page is answered as if no window were there to receive the call, and the
// late answer is dropped when it comes.
constexpr int kReplyWaitMs = 2000;

// Set at initialisation; used on the web process's main thread only.
struct ChildLink {
  int fd = -1;
  std::vector<std::string> scripts;  // each extension's script, natives rewritten
  std::string appDir;                // with a trailing "/"
  std::vector<std::string> hosts;    // "host" or "host:port"
  // What the child has sent that is not read yet, and the answers it still owes to calls
  // the page stopped waiting for: they come first, in the order of their calls.
  cefwire::FrameReader reader;
  uint32_t owed = 0;
} childLink;

// The page-visible name of the one native entry point. Non-writable and non-configurable,
// so a page cannot put its own function between the extension scripts and the child.
constexpr char kNativeCall[] = "__cefNativeCall";

// "native function NAME(PARAMS);" becomes an ordinary function that calls the child with
// the extension's number, NAME and its arguments exactly as the script passed them.
std::string RewriteNatives(const std::string& code, uint32_t extension) {
  static const std::regex native(R"(native\s+function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\(([^)]*)\)\s*;)");
  return std::regex_replace(code, native,
                            "function $1($2){return " + std::string(kNativeCall) + "(" + std::to_string(extension) +
                                ",\"$1\",arguments);}");
}

bool TrustedUri(const char* uri) {
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  bool ok = false;
  const char* scheme = g_uri_get_scheme(u);
  if (g_strcmp0(scheme, "file") == 0) {
    // The document is there: the program's folder is mounted in this process's sandbox,
    // so its links resolve here as they do outside.
    ok = !childLink.appDir.empty() && cefpath::FileInFolders(uri, {childLink.appDir}, true);
  } else if (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0) {
    const char* host = g_uri_get_host(u);
    const int port = g_uri_get_port(u);
    for (const std::string& h : childLink.hosts) {
      if (host && h == host) ok = true;
      if (host && port > 0 && h == std::string(host) + ":" + std::to_string(port)) ok = true;
    }
  }
  g_uri_unref(u);
  return ok;
}

// A script string as its UTF-8 bytes with their length: a page's text may hold NUL
// characters, which a C string would end at.
std::string Text(JSCValue* v) {
  std::string out;
  if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
    gsize n = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    if (data) out.assign(data, n);
    g_bytes_unref(bytes);
  }
  return out;
}

cefwire::Value ToWire(JSCValue* v) {
  using T = cefwire::Value::Type;
  cefwire::Value w;
  if (jsc_value_is_undefined(v)) {
    w.type = T::kUndefined;
  } else if (jsc_value_is_null(v)) {
    w.type = T::kNull;
  } else if (jsc_value_is_boolean(v)) {
    w.type = T::kBool;
    w.boolean = jsc_value_to_boolean(v);
  } else if (jsc_value_is_number(v)) {
    w.type = T::kNumber;
    w.number = jsc_value_to_double(v);
  } else if (jsc_value_is_string(v)) {
    w.type = T::kString;
    w.text = Text(v);
  } else {
    w.type = T::kObject;
  }
  return w;
}

JSCValue* FromWire(JSCContext* ctx, const cefwire::Value& w, GPtrArray* arguments) {
  using T = cefwire::Value::Type;
  switch (w.type) {
    case T::kNull: return jsc_value_new_null(ctx);
    case T::kBool: return jsc_value_new_boolean(ctx, w.boolean);
    case T::kNumber: return jsc_value_new_number(ctx, w.number);
    case T::kString: {
      GBytes* bytes = g_bytes_new(w.text.data(), w.text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      return value;
    }
    case T::kArgument:
      if (w.index < arguments->len) return JSC_VALUE(g_object_ref(g_ptr_array_index(arguments, w.index)));
      return jsc_value_new_undefined(ctx);
    default: return jsc_value_new_undefined(ctx);
  }
}

void Disconnect() {
  if (childLink.fd >= 0) close(childLink.fd);
  childLink.fd = -1;
  childLink.reader = cefwire::FrameReader();
  childLink.owed = 0;
}

enum class Wait { kBody, kTimeOut, kBroken };

// The child's next whole message before the deadline.
Wait NextBody(std::string& body, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto b = childLink.reader.Next()) {
      body = std::move(*b);
      return Wait::kBody;
    }
    if (childLink.reader.Broken()) return Wait::kBroken;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::kTimeOut;
    pollfd p{childLink.fd, POLLIN, 0};
    const int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Wait::kTimeOut;
    if (r < 0) return Wait::kBroken;
    uint8_t chunk[65536];
    const ssize_t n = read(childLink.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Wait::kBroken;
    childLink.reader.Feed({chunk, size_t(n)});
  }
}

// The child's answer to the call just sent, the late answers to earlier calls dropped on
// the way. Answers whether the wait ran out; reply stays empty when the link broke.
bool AwaitReply(std::optional<cefwire::Reply>& reply) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  for (;;) {
    std::string body;
    switch (NextBody(body, deadline)) {
      case Wait::kTimeOut:
        ++childLink.owed;  // this call's answer, when it comes
        return true;
      case Wait::kBroken:
        Disconnect();
        return false;
      case Wait::kBody:
        break;
    }
    if (childLink.owed > 0) {
      --childLink.owed;
      continue;
    }
    reply = cefwire::DecodeReply({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    if (!reply) Disconnect();  // out of step with the child: no later answer could be trusted
    return false;
  }
}

// (extension number, name, arguments object): what the child answers, or false when the
// call is not handled or cannot be carried.
JSCValue* NativeCall(GPtrArray* params, gpointer) {
  JSCContext* ctx = jsc_context_get_current();
  if (params->len < 3 || childLink.fd < 0) return jsc_value_new_boolean(ctx, FALSE);
  JSCValue* args = JSC_VALUE(g_ptr_array_index(params, 2));
  cefwire::Call call;
  call.extension = uint32_t(jsc_value_to_int32(JSC_VALUE(g_ptr_array_index(params, 0))));
  call.name = Text(JSC_VALUE(g_ptr_array_index(params, 1)));
  double count = 0;
  if (jsc_value_is_object(args)) {
    JSCValue* length = jsc_value_object_get_property(args, "length");
    if (jsc_value_is_number(length)) count = jsc_value_to_double(length);
    g_object_unref(length);
  }
  if (!(count >= 0 && count <= cefwire::kMaxArguments)) return jsc_value_new_boolean(ctx, FALSE);
  GPtrArray* values = g_ptr_array_new_with_free_func(g_object_unref);
  size_t bytes = call.name.size();
  for (guint i = 0; i < guint(count); ++i) {
    JSCValue* v = jsc_value_object_get_property_at_index(args, i);
    g_ptr_array_add(values, v);
    call.arguments.push_back(ToWire(v));
    bytes += call.arguments.back().text.size() + 16;
  }
  JSCValue* result = nullptr;
  std::optional<cefwire::Reply> reply;
  bool late = false;
  // A call too big to carry is one the child could not take: it stays unhandled. A send
  // that cannot finish in time leaves the stream cut, and the link with it.
  if (bytes < cefwire::kMaxBody) {
    if (cefwire::WriteFrame(childLink.fd, cefwire::EncodeCall(call)))
      late = AwaitReply(reply);
    else
      Disconnect();
  }
  if (late) {
    result = jsc_value_new_undefined(ctx);  // as a call whose window is not there
  } else if (!reply || !reply->handled) {
    result = jsc_value_new_boolean(ctx, FALSE);
  } else if (!reply->exception.empty()) {
    jsc_context_throw(ctx, reply->exception.c_str());
    result = jsc_value_new_undefined(ctx);
  } else {
    result = FromWire(ctx, reply->result, values);
  }
  g_ptr_array_unref(values);
  return result;
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (childLink.scripts.empty() || !TrustedUri(webkit_frame_get_uri(frame))) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* fn = jsc_value_new_function_variadic(ctx, kNativeCall, G_CALLBACK(NativeCall), nullptr, nullptr,
                                                 JSC_TYPE_VALUE);
  jsc_value_object_define_property_data(global, kNativeCall, JSCValuePropertyFlags(0), fn);
  for (const std::string& script : childLink.scripts) {
    JSCValue* r = jsc_context_evaluate_with_source_uri(ctx, script.c_str(), gssize(script.size()), "about:blank", 1);
    if (r) g_object_unref(r);
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      g_warning("extension script failed: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(ctx);
    }
  }
  g_object_unref(fn);
  g_object_unref(global);
  g_object_unref(ctx);
}

// Starts the child and takes its registrations; without a child the pages get nothing.
void StartChild(const char* program) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_fd(launcher, pair[1], 3);
  const std::string ipc = std::string(cefchild::kIpcSwitch) + "3";
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawn(launcher, &error, program, "--type=renderer", ipc.c_str(), nullptr);
  g_object_unref(launcher);
  if (!child) {
    g_warning("cannot start %s: %s", program, error ? error->message : "?");
    g_clear_error(&error);
    close(pair[0]);
    return;
  }
  g_object_unref(child);  // it ends when this process closes its end of the pair
  childLink.fd = pair[0];
  // A child that says nothing for this long is not one of ours.
  timeval wait{10, 0};
  setsockopt(childLink.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::string> scripts;
  for (;;) {
    auto body = cefwire::ReadFrame(childLink.fd);
    if (!body) {
      g_warning("%s did not register its extensions", program);
      Disconnect();
      return;
    }
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(body->data()), body->size());
    if (cefwire::KindOf(b) == cefwire::Kind::kReady) break;
    if (auto r = cefwire::DecodeRegister(b)) scripts.push_back(RewriteNatives(r->code, uint32_t(scripts.size())));
  }
  // From now on reads wait with poll; a send waits as long as an answer would.
  timeval none{0, 0};
  setsockopt(childLink.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  timeval send{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
  setsockopt(childLink.fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  childLink.scripts = std::move(scripts);
}

}  // namespace

// Initialisation data: (child-process executable, main program's folder, trusted hosts).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  const gchar* program = nullptr;
  const gchar* appDir = nullptr;
  GVariantIter* hosts = nullptr;
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ssas)"))) return;
  g_variant_get(const_cast<GVariant*>(data), "(&s&sas)", &program, &appDir, &hosts);
  childLink.appDir = appDir;
  if (!childLink.appDir.empty() && childLink.appDir.back() != '/') childLink.appDir += '/';
  const gchar* h;
  while (g_variant_iter_next(hosts, "&s", &h)) childLink.hosts.emplace_back(h);
  g_variant_iter_free(hosts);
  if (*program) StartChild(program);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
