#include "service/flow/find_extra.h"

#include <optional>
#include <utility>
#include <vector>

#include "service/util/json/codec.h"
#include "service/util/strings/utf8.h"
#include "service/util/timex/timex.h"

namespace vantrel::flow {

namespace {

constexpr std::string_view kTimePrefix = "#$time";
constexpr std::string_view kSystemVariable = "#$systemVariable";

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

// The time answers only a path that is one member name (no ".") reading back as itself once
// the codec has written it (valid UTF-8): what looking the path up in the one-member object
// {path: time} finds, built without writing that object.
errors::Result<LookupResult> FindTime(std::string_view path, std::chrono::system_clock::time_point now) {
  const std::vector<std::string_view> pieces = Split(path, ',');
  if (pieces[0] != kTimePrefix) return {{}, errors::Error::Make("系统时间变量格式不正确")};
  const bool dateOnly = pieces.size() > 1 && pieces[1] == "date";
  if (path.find('.') != std::string_view::npos || !strings::utf8::Valid(path)) return {LookupResult{}, {}};
  return {WrittenString(timex::MachineZoneText(now, dateOnly)), {}};
}

errors::Result<LookupResult> Found(LookupResult r) {
  if (!r.Exists()) return {{}, errors::Error::Make("变量不存在")};
  return {std::move(r), {}};
}

// Looks rest up in the JSON form of record, written out.
template <class T>
errors::Result<LookupResult> LookupInText(const T& record, std::string_view rest) {
  auto encoded = json::Marshal(record);
  if (encoded.err) return {{}, errors::Prefix("数据库数据转字节错误", encoded.err)};
  return Found(Lookup(encoded.value, rest));
}

// Looks rest up in the JSON form of record: on the record itself where the value lookup
// answers, in the written text where it declines. A record comes decoded from the platform's
// answer, so the codec can always write it whole.
errors::Result<LookupResult> LookupInRecord(json::Object record, std::string_view rest) {
  const json::Value root(std::move(record));
  std::optional<LookupResult> r = LookupValue(root, rest);
  if (!r) return LookupInText(root, rest);
  return Found(std::move(*r));
}

// The tables whose records a variable may refer to, and the text their lookup failures
// are prefixed with.
struct RecordTable {
  std::string_view name;
  Table table;
  const char* failure;
};
constexpr RecordTable kRecordTables[] = {
    {"node", Table::kNode, "查询资产错误"},
    {"user", Table::kUser, "查询用户错误"},
    {"model", Table::kModel, "查询模型错误"},
    {"department", Table::kDepartment, "查询部门错误"},
};

const RecordTable* FindTable(std::string_view name) {
  for (const RecordTable& t : kRecordTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

errors::Result<LookupResult> FindExtraAt(const context::Context& ctx, Platform& platform, std::string_view path,
                                         const Variables& variables, std::chrono::system_clock::time_point now) {
  if (path.substr(0, kTimePrefix.size()) == kTimePrefix) return FindTime(path, now);

  const std::vector<std::string_view> components = Split(path, '.');
  size_t ref = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i].substr(0, 2) == "#$") {
      ref = i;
      break;
    }
  }
  if (ref + 1 >= components.size()) return {{}, errors::Error::Make("配置格式不正确")};

  const std::string projectId = variables.Lookup("#project").String();
  if (projectId.empty()) return {{}, errors::Error::Make("项目ID变量为空")};

  if (components[ref] == kSystemVariable) {
    const std::string uid(components[ref + 1]);
    if (auto err = platform.Reachable(path)) return {{}, errors::Prefix("查询资产错误", err)};
    auto found = platform.FindSystemVariable(ctx, projectId, uid);
    if (found.err) return {{}, errors::Prefix("查询资产错误", found.err)};
    if (!found.value) return {{}, errors::Errorf("项目 [{}] 系统变量 [{}] 未找到", projectId, uid)};
    // The record's member "value", one level into the record's JSON form.
    const SystemVariable& variable = *found.value;
    if (std::optional<LookupResult> r = WrittenValue(variable.Value, 1)) return Found(std::move(*r));
    return LookupInText(variable, "value");
  }

  const std::string base = Join(components, 0, ref + 1);
  LookupResult idResult = variables.Lookup(base + ".id");
  const std::string id = idResult.String();
  if (id.empty()) return {{}, errors::Error::Make("ID变量为空")};
  const std::string tableName = variables.Lookup(base + "._tableName").String();
  if (tableName.empty()) return {{}, errors::Error::Make("表名变量为空")};

  const std::string rest = Join(components, ref + 1, components.size());
  const RecordTable* table = FindTable(tableName);
  // A table the platform keeps no records of answers nothing.
  if (table == nullptr) return LookupInRecord(json::Object(), rest);
  // A node's own ID is the one the variable holds: no need to ask for the node.
  if (table->table == Table::kNode && components[ref + 1] == "uid") return {std::move(idResult), {}};
  if (auto err = platform.Reachable(path)) return {{}, errors::Prefix(table->failure, err)};
  auto record = platform.FindRecord(ctx, projectId, table->table, id);
  if (record.err) return {{}, errors::Prefix(table->failure, record.err)};
  return LookupInRecord(std::move(record.value), rest);
}

errors::Result<LookupResult> FindExtraAt(const context::Context& ctx, Platform& platform, std::string_view path,
                                         std::string_view variablesText, std::chrono::system_clock::time_point now) {
  return FindExtraAt(ctx, platform, path, Variables(variablesText), now);
}

errors::Result<LookupResult> FindExtra(const context::Context& ctx, Platform& platform, std::string_view path,
                                       const Variables& variables) {
  return FindExtraAt(ctx, platform, path, variables, std::chrono::system_clock::now());
}

errors::Result<LookupResult> FindExtra(const context::Context& ctx, Platform& platform, std::string_view path,
                                       std::string_view variablesText) {
  return FindExtra(ctx, platform, path, Variables(variablesText));
}

}  // namespace vantrel::flow
