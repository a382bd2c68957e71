/*
 * Fills a result either from a caller's rows, which are left unchanged, or from an encoded result,
 * whose names and values are moved out.
 */
#include "application_sdk/rows.hpp"

#include <utility>

namespace quillmere::application_sdk {

Rows::Rows(std::vector<std::string> columns,
           const std::vector<std::vector<integrator::SqlValue>>& rows)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))),
      values_(rows) {}

Rows::Rows(integrator::EncodedRows rows)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(rows.columns))),
      values_(std::move(rows.rows)) {}

}  // namespace quillmere::application_sdk
