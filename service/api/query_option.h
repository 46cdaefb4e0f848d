#pragma once

// QueryOption, the JSON form of a query that the query operations send. The client gives
// its fields no meaning: the platform service that receives it interprets them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace vantrel::api {

// One key and value of a pipeline stage, written as {"Key": ..., "Value": ...}.
struct PipelinePair {
  std::string Key;
  json::Value Value;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Key", &PipelinePair::Key), json::Field("Value", &PipelinePair::Value));
  }
};

// A stage keeps its pairs in the order given.
using PipelineStage = std::vector<PipelinePair>;

// Every member is left out of the JSON text while it is empty: an optional not set, or a
// map or list without entries. A set optional is written even when it holds 0 or false,
// and Pipeline is written whenever it is set, even with no stages.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  std::map<std::string, json::Value> Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  std::map<std::string, json::Value> Project;
  std::map<std::string, json::Value> GroupFields;
  std::map<std::string, json::Value> GroupBy;
  std::optional<bool> HasForeignKey;
  std::vector<json::Value> QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<PipelineStage>> Pipeline;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Limit", &QueryOption::Limit, "limit,omitempty"),
                           json::Field("Skip", &QueryOption::Skip, "skip,omitempty"),
                           json::Field("Sort", &QueryOption::Sort, "sort,omitempty"),
                           json::Field("Filter", &QueryOption::Filter, "filter,omitempty"),
                           json::Field("WithCount", &QueryOption::WithCount, "withCount,omitempty"),
                           json::Field("WithoutBody", &QueryOption::WithoutBody, "withoutBody,omitempty"),
                           json::Field("Project", &QueryOption::Project, "project,omitempty"),
                           json::Field("GroupFields", &QueryOption::GroupFields, "groupFields,omitempty"),
                           json::Field("GroupBy", &QueryOption::GroupBy, "groupBy,omitempty"),
                           json::Field("HasForeignKey", &QueryOption::HasForeignKey, "hasForeignKey,omitempty"),
                           json::Field("QueryLookupList", &QueryOption::QueryLookupList, "queryLookupList,omitempty"),
                           json::Field("SortFirst", &QueryOption::SortFirst, "sortFirst,omitempty"),
                           json::Field("Pipeline", &QueryOption::Pipeline, "pipeline,omitempty"));
  }
};

}  // namespace vantrel::api
