#include "application_sdk/rows.hpp"

#include <utility>

namespace quillmere::application_sdk {

Rows::Rows(std::vector<std::string> columns, std::vector<std::vector<integrator::SqlValue>> rows)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))) {
  rows_.reserve(rows.size());
  for (auto& values : rows) rows_.push_back(Row{columns_, std::move(values)});
}

}  // namespace quillmere::application_sdk
