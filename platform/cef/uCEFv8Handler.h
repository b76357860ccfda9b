// Script values and native handlers of the browser runtime's V8 extensions.
//
// On this system the handler runs in the child-process executable, and the page's
// values reach it as copies: TCefv8Value holds a value of the page (undefined, null, a
// boolean, a number, a string, or an object seen only as "an object"). A value taken
// from the call's arguments remembers which argument it was, so a handler that answers
// with it (retval := arguments[i]) gives the page back its very own value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCefv8Value {
 public:
  enum class TType : uint8_t { Undefined, Null, Bool, Int, UInt, Double, String, Object };

  static TCefv8Value NewUndefined() { return TCefv8Value(); }
  static TCefv8Value NewNull();
  static TCefv8Value NewBool(bool v);
  static TCefv8Value NewInt(int32_t v);
  static TCefv8Value NewDouble(double v);
  static TCefv8Value NewString(const std::string& v);
  static TCefv8Value NewObject();  // stands for an object of the page

  TType Type() const { return type_; }
  bool IsValid() const { return set_; }
  bool IsUndefined() const { return type_ == TType::Undefined; }
  bool IsNull() const { return type_ == TType::Null; }
  bool IsBool() const { return type_ == TType::Bool; }
  // A number is an integer when it is whole and fits 32 bits (signed, or unsigned).
  bool IsInt() const { return type_ == TType::Int; }
  bool IsUInt() const { return type_ == TType::UInt; }
  bool IsDouble() const { return type_ == TType::Double || IsInt() || IsUInt(); }
  bool IsString() const { return type_ == TType::String; }
  bool IsObject() const { return type_ == TType::Object; }

  // As the runtime answers them: the value of that type, else 0, false or "".
  bool GetBoolValue() const { return type_ == TType::Bool && boolean_; }
  int32_t GetIntValue() const;
  uint32_t GetUIntValue() const { return uint32_t(GetIntValue()); }
  double GetDoubleValue() const { return IsDouble() ? number_ : 0; }
  std::string GetStringValue() const { return type_ == TType::String ? text_ : std::string(); }

  // The argument this value was taken from (-1: made by the handler).
  int ArgumentIndex() const { return argument_; }
  void SetArgumentIndex(int i) { argument_ = i; }

 private:
  // A value made by the handler, of that type (its content still to be filled in).
  static TCefv8Value Made(TType type);

  TType type_ = TType::Undefined;
  bool set_ = false;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  int argument_ = -1;
};

using TCefv8ValueArray = std::vector<TCefv8Value>;

// The handler of native functions: called by name with the arguments as the script
// passed them. Answers whether it handled the call; retval and exception may be set.
class TCefv8HandlerOwn {
 public:
  virtual ~TCefv8HandlerOwn() = default;
  virtual bool Execute(const std::string& name, const TCefv8Value& object, const TCefv8ValueArray& arguments,
                       TCefv8Value& retval, std::string& exception) = 0;
};
using ICefv8Handler = std::shared_ptr<TCefv8HandlerOwn>;

// Registers an extension: its script, where "native function NAME(PARAMS);" declares a
// native function that calls the handler with NAME. Called in OnWebKitInitialized of a
// renderer process; answers false elsewhere or for an empty name or script.
bool CefRegisterExtension(const std::string& aName, const std::string& aCode, const ICefv8Handler& aHandler);
