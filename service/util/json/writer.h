#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace vantrel::json {

// Nesting deeper than this is refused on every path: reading, writing and converting.
inline constexpr int kMaxDepth = 10000;

// Writer appends JSON text with the codec's rules: "<", ">" and "&" escaped, invalid
// UTF-8 replaced by U+FFFD, shortest round-trip numbers, optional indentation.
class Writer {
 public:
  // Room for a typical job document up front: growing by doubling from empty copied it
  // six or seven times.
  Writer() { out_.reserve(512); }
  Writer(std::string_view prefix, std::string_view indent) : prefix_(prefix), indent_(indent), pretty_(true) {}

  void Null() { Separator(); out_ += "null"; }
  void Bool(bool b) { Separator(); out_ += b ? "true" : "false"; }
  errors::Error Double(double d);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes v; fails on NaN, infinities and nesting deeper than kMaxDepth (cycles included).
  // Nesting is walked without recursion. depth is the nesting v already sits at.
  errors::Error Write(const Value& v, int depth = 0);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  // Appends s quoted and escaped to out.
  static void AppendString(std::string& out, std::string_view s);
  // The number as the codec writes it; fails for NaN and infinities.
  static errors::Error AppendDouble(std::string& out, double d);

 private:
  // Writes a value that is neither a list nor an object.
  errors::Error Scalar(const Value& v);
  void Separator();
  void Newline();

  std::string out_;
  std::string prefix_, indent_;
  bool pretty_ = false;
  int level_ = 0;
  bool first_ = true;     // no element written yet at this level
  bool after_key_ = false;
};

}  // namespace vantrel::json
