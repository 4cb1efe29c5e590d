#pragma once
// Helpers shared by the simulated device's GraphQL handlers (sim_gql*.cc).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "revod_sim/sim_library.h"

namespace gv::sim {

// The text of a JSON string, "" for anything else.
std::string text_of(const Json& v);

// Variable declarations "($a:T,$b:[U!]!)" of a document, in order.
std::vector<std::pair<std::string, std::string>> declarations(const std::string& doc);
// Checks the variables against the document's declarations, GraphQL style,
// and returns them with every declared, absent variable as null. Throws GqlError.
Json checked_variables(const std::string& doc, const Json& given);

// The database id of the wire-id variable `name`; throws GqlError.
long long id_of(const Json& vars, const char* name);
// As id_of, nullopt for a null variable.
std::optional<long long> opt_id(const Json& vars, const char* name);
// An Int variable, `fallback` when null.
long long int_or(const Json& vars, const char* name, long long fallback);
// What a mutation without a result of its own answers.
Json ok_value();

}  // namespace gv::sim
