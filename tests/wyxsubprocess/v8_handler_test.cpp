// The page bridge's handler and the child's reading of the socket pair, without a
// browser: each native name and the values it passes on, and what the child answers for
// frames in any pieces, bad frames and calls it cannot read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cef/cef_child.h"
#include "win32/windows.h"
#include "wyxsubprocess/uV8Handler.h"

namespace {

// Records each call it receives as one short string, in order, so a test can compare the whole
// sequence of calls with the one it expects.
struct RecordingJsHandler : TAbsJsHandler {
  std::vector<std::string> calls;
  void OnAppStatus(int32_t v) override { calls.push_back("status " + std::to_string(v)); }
  void OpenScreen() override { calls.push_back("open"); }
  void CloseScreen() override { calls.push_back("close"); }
  void SetStudentInfo(const std::string& v) override { calls.push_back("info " + v); }
};

// SetUp installs the recorder as the global JsHandler, and TearDown clears it again. A handler
// therefore reaches the recorder only while a test runs, and no test leaves a pointer to a
// destroyed fixture behind.
class V8HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { JsHandler = &js; }
  void TearDown() override { JsHandler = nullptr; }
  RecordingJsHandler js;
  TV8Handler handler;
};

// Returns a copy of v tagged with its position among the arguments. The jsTest answer refers back
// to that position, so an argument without its index could not be echoed.
TCefv8Value Arg(TCefv8Value v, int i = 0) {
  v.SetArgumentIndex(i);
  return v;
}

TEST_F(V8HandlerTest, EachNameAndWhatItPassesOn) {
  struct Case {
    std::string name;
    TCefv8Value arg;
    bool handled;
    std::string call;  // "" for none
  };
  // Numbers wrap as whole 32-bit values, so 4294967295 becomes -1. Fractions, strings and
  // undefined all give 0. setStudentInfo passes on empty text for anything but a string. jsTest is
  // handled but never calls the JsHandler.
  const std::vector<Case> cases = {
      {"onAppStatus", TCefv8Value::NewDouble(3), true, "status 3"},
      {"onAppStatus", TCefv8Value::NewDouble(-1), true, "status -1"},
      {"onAppStatus", TCefv8Value::NewDouble(4294967295.0), true, "status -1"},
      {"onAppStatus", TCefv8Value::NewDouble(1.5), true, "status 0"},
      {"onAppStatus", TCefv8Value::NewString("7"), true, "status 0"},
      {"onAppStatus", TCefv8Value::NewUndefined(), true, "status 0"},
      {"openScreen", TCefv8Value::NewUndefined(), true, "open"},
      {"closeScreen", TCefv8Value::NewUndefined(), true, "close"},
      {"setStudentInfo", TCefv8Value::NewString("[{\"ip\":\"1\"}]"), true, "info [{\"ip\":\"1\"}]"},
      {"setStudentInfo", TCefv8Value::NewString(""), true, "info "},
      {"setStudentInfo", TCefv8Value::NewDouble(5), true, "info "},
      {"setStudentInfo", TCefv8Value::NewObject(), true, "info "},
      {"jsTest", TCefv8Value::NewString("abc"), true, ""},
      // Names are compared exactly.
      {"OpenScreen", TCefv8Value::NewUndefined(), false, ""},
      {"openscreen", TCefv8Value::NewUndefined(), false, ""},
      {"openScreen ", TCefv8Value::NewUndefined(), false, ""},
      {"", TCefv8Value::NewUndefined(), false, ""},
  };
  for (const Case& c : cases) {
    js.calls.clear();
    TCefv8Value retval;
    std::string exception;
    // Each case gets a fresh retval and exception. The result is whether the name was handled, and
    // no case, handled or not, sets an exception.
    EXPECT_EQ(handler.Execute(c.name, TCefv8Value(), {Arg(c.arg)}, retval, exception), c.handled) << c.name;
    // A case expects either no recorded call or exactly one.
    EXPECT_EQ(js.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.name;
    EXPECT_TRUE(exception.empty());
  }
}

TEST_F(V8HandlerTest, JsTestAnswersWithItsVeryArgument) {
  TCefv8Value retval;
  std::string exception;
  ASSERT_TRUE(handler.Execute("jsTest", TCefv8Value(), {Arg(TCefv8Value::NewObject())}, retval, exception));
  // The answer is a reference to argument 0 rather than a copy, which is how a page gets back the
  // very object it passed.
  EXPECT_EQ(retval.ArgumentIndex(), 0);
  EXPECT_TRUE(retval.IsObject());
  EXPECT_TRUE(js.calls.empty());
}

// With no JsHandler installed, every name is refused, even jsTest, which otherwise never calls the
// handler.
TEST_F(V8HandlerTest, NoJsHandlerNothingHandled) {
  JsHandler = nullptr;
  TCefv8Value retval;
  std::string exception;
  for (const char* name : {"jsTest", "onAppStatus", "openScreen", "closeScreen", "setStudentInfo"})
    EXPECT_FALSE(handler.Execute(name, TCefv8Value(), {Arg(TCefv8Value::NewDouble(1))}, retval, exception)) << name;
}

// ---- the child's side of the socket pair --------------------------------------------------

std::string Frame(const std::string& body) {
  // Prefixes a 4-byte little-endian length. For example, a 5-byte body is preceded by 05 00 00 00.
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(char(uint8_t(body.size() >> (8 * i))));
  return f + body;
}

// This is a view over the string's bytes, not a copy, so the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A body that fails to decode marks the test failed and yields a default Reply, so the checks that
// follow still run.
cefwire::Reply ReplyOf(const std::string& body) {
  auto r = cefwire::DecodeReply(Bytes(body));
  EXPECT_TRUE(r.has_value());
  return r.value_or(cefwire::Reply{});
}

// Registers the Wyx extension with its own TV8Handler. Calls naming extension 0 reach it, while
// extension 3 names nothing registered.
class ChildReaderTest : public V8HandlerTest {
 protected:
  void SetUp() override {
    V8HandlerTest::SetUp();
    dispatcher.Add(kWyxExtensionName, kWyxExtensionCode, std::make_shared<TV8Handler>());
  }
  // Encodes a call body only. Tests wrap it with Frame when it must go through the dispatcher.
  static std::string CallBody(const std::string& name, std::vector<cefwire::Value> args, uint32_t ext = 0) {
    cefwire::Call c;
    c.extension = ext;
    c.name = name;
    c.arguments = std::move(args);
    return cefwire::EncodeCall(c);
  }
  cefchild::Dispatcher dispatcher;
};

cefwire::Value Text(const std::string& s) {
  cefwire::Value v;
  v.type = cefwire::Value::Type::kString;
  v.text = s;
  return v;
}

// Splitting the stream into 1, 3 or 7 bytes, or sending it whole, must give the same four replies
// in the same order. The dispatcher has to keep a partial frame between Feed calls.
TEST_F(ChildReaderTest, FramesInAnyPiecesAnsweredInOrder) {
  const std::string stream = Frame(CallBody("jsTest", {Text("主😀")})) + Frame(CallBody("openScreen", {})) +
                             Frame(CallBody("nope", {})) + Frame(CallBody("jsTest", {}, 3));
  for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) {
    js.calls.clear();
    std::vector<std::string> replies;
    for (size_t i = 0; i < stream.size(); i += piece)
      ASSERT_TRUE(dispatcher.Feed(Bytes(stream.substr(i, piece)), replies));
    ASSERT_EQ(replies.size(), 4u) << piece;
    // The echoed text comes back as a reference to argument 0 (kArgument), not as the text itself.
    cefwire::Reply echo = ReplyOf(replies[0]);
    EXPECT_TRUE(echo.handled);
    EXPECT_EQ(echo.result.type, cefwire::Value::Type::kArgument);
    EXPECT_EQ(echo.result.index, 0u);
    EXPECT_TRUE(ReplyOf(replies[1]).handled);
    EXPECT_EQ(ReplyOf(replies[1]).result.type, cefwire::Value::Type::kUndefined);
    EXPECT_FALSE(ReplyOf(replies[2]).handled);  // unknown name
    EXPECT_FALSE(ReplyOf(replies[3]).handled);  // no such extension
    // Of the four calls, only openScreen reaches the JsHandler.
    EXPECT_EQ(js.calls, std::vector<std::string>{"open"});
  }
}

// Each unreadable call still gets exactly one reply, with handled false, and Feed keeps the stream
// going.
TEST_F(ChildReaderTest, CallsThatCannotBeReadAreNotHandled) {
  const std::string good = CallBody("openScreen", {});
  std::string lyingCount = good;
  // The offset steps past the 10 bytes of the name "openScreen". If good were built with another
  // name, this byte would no longer be the argument count.
  lyingCount[1 + 4 + 4 + 10] = char(0xFF);  // the argument count: far more than the body holds
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"argument count past the body", lyingCount},
      {"argument of an unknown type", CallBody("jsTest", {}).substr(0, 15) + std::string("\x01\0\0\0\x09", 5)},
      {"argument reference in a call", [] {
         // An argument reference is a reply's result kind. Placed in a call, it makes the call
         // unreadable.
         cefwire::Value v;
         v.type = cefwire::Value::Type::kArgument;
         return CallBody("jsTest", {v});
       }()},
  };
  for (const auto& [what, body] : bodies) {
    std::vector<std::string> replies;
    ASSERT_TRUE(dispatcher.Feed(Bytes(Frame(body)), replies)) << what;
    ASSERT_EQ(replies.size(), 1u) << what;
    EXPECT_FALSE(ReplyOf(replies[0]).handled) << what;
  }
  // Not even the truncated openScreen reached the handler.
  EXPECT_TRUE(js.calls.empty());
  // Bodies of other kinds get no answer.
  std::vector<std::string> replies;
  // A ready message, an empty body and an unknown kind byte are each skipped without a reply, and
  // the stream stays usable.
  ASSERT_TRUE(dispatcher.Feed(Bytes(Frame(cefwire::EncodeReady()) + Frame("") + Frame("\x7f")), replies));
  EXPECT_TRUE(replies.empty());
}

// The head declares 0x7FFFFFFF bytes. Feed refuses it at once instead of waiting for that much
// data.
TEST_F(ChildReaderTest, OversizedLengthBreaksTheStream) {
  std::vector<std::string> replies;
  std::string head = "\xff\xff\xff\x7f";
  EXPECT_FALSE(dispatcher.Feed(Bytes(head + CallBody("openScreen", {})), replies));
  // Once broken, the stream stays broken: even a well-formed frame is refused afterwards.
  EXPECT_FALSE(dispatcher.Feed(Bytes(Frame(CallBody("openScreen", {}))), replies));
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(js.calls.empty());
}

TEST(CefWireTest, MessagesRoundTrip) {
  cefwire::Call c;
  c.extension = 2;
  c.name = "setStudentInfo";
  cefwire::Value n;
  n.type = cefwire::Value::Type::kNumber;
  n.number = -0.5;
  cefwire::Value b;
  b.type = cefwire::Value::Type::kBool;
  b.boolean = true;
  // A default-constructed Value decodes back as undefined. The text keeps its NUL and its full
  // length of 3 bytes.
  c.arguments = {n, b, Text(std::string("a\0b", 3)), cefwire::Value{}};
  auto back = cefwire::DecodeCall(Bytes(cefwire::EncodeCall(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extension, 2u);
  EXPECT_EQ(back->name, "setStudentInfo");
  ASSERT_EQ(back->arguments.size(), 4u);
  EXPECT_EQ(back->arguments[0].number, -0.5);
  EXPECT_TRUE(back->arguments[1].boolean);
  EXPECT_EQ(back->arguments[2].text, std::string("a\0b", 3));
  EXPECT_EQ(back->arguments[3].type, cefwire::Value::Type::kUndefined);

  // A register message carries its code across, and a ready message is not mistaken for one.
  auto reg = cefwire::DecodeRegister(Bytes(cefwire::EncodeRegister({"v8/Wyx", kWyxExtensionCode})));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->code, kWyxExtensionCode);
  EXPECT_FALSE(cefwire::DecodeRegister(Bytes(cefwire::EncodeReady())));
}

// The child's runtime shares the group client's folders and cache: the same data folder
// under the data root, the sandbox on, the Chinese locale, and no child path of its own.
TEST(GlobalAppTest, TheChildSharesTheGroupClientsFoldersAndCache) {
  // PROGRAMDATA is changed only around CreateGlobalCEFApp, so the folders are fixed when the app
  // is created. Afterwards the variable is restored, or unset again if it was absent before.
  const std::string root = std::string(LUMORA_BINARY_DIR) + "/global-app-root";
  const char* old = getenv("PROGRAMDATA");
  const std::string saved = old ? old : "";
  setenv("PROGRAMDATA", root.c_str(), 1);
  CreateGlobalCEFApp();
  if (old) setenv("PROGRAMDATA", saved.c_str(), 1); else unsetenv("PROGRAMDATA");
  ASSERT_NE(GlobalCEFApp, nullptr);
  // Runtime files are expected beside the executable, and data under PROGRAMDATA/Lumora/Team.
  const std::string app = win32::ExeDir() + "/", data = root + "/Lumora/Team";
  const TCefApplication& a = *GlobalCEFApp;
  const std::vector<std::pair<std::string, std::string>> folders = {
      {a.FrameworkDirPath, app + "cef"}, {a.ResourcesDirPath, app + "cef"}, {a.LocalesDirPath, app + "cef/locales"},
      {a.RootCache, data + "/cef"},      {a.Cache, data + "/cef/cache"},    {a.AcceptLanguageList, "zh-CN"},
      {a.LocalesRequired, "zh-CN"},      {a.Locale, "zh-CN"},               {a.BrowserSubprocessPath, ""},
  };
  for (const auto& [got, want] : folders) EXPECT_EQ(got, want);
  EXPECT_TRUE(a.EnableGPU);
  EXPECT_FALSE(a.NoSandbox);
  EXPECT_TRUE(a.IgnoreCertificateErrors);
  EXPECT_FALSE(a.AllowUniversalAccessFromFileUrls);
  EXPECT_TRUE(bool(a.OnWebKitInitialized));
  // Destroying the app must reset the global to null, so later tests do not see this app.
  DestroyGlobalCEFApp();
  EXPECT_EQ(GlobalCEFApp, nullptr);
}

}  // namespace
