// The pure parts of the remote-procedure surface: which function a call
// names, the SQL that calls it, and PostgREST's error statuses and bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

struct FunctionArg {
    std::string name;  // empty for an unnamed argument
    std::string type;  // format_type() text, already a valid type name
};

struct FunctionInfo {
    std::string schema;
    std::string name;
    std::vector<FunctionArg> inputs;  // IN, INOUT and VARIADIC arguments, in order
    int defaults = 0;                 // how many trailing inputs have defaults
    bool returns_set = false;
    bool returns_void = false;
};

// An identifier in double quotes, inner quotes doubled.
std::string quote_ident(std::string_view name);

// PostgREST's rule: the sent keys must all be argument names and cover every
// argument without a default. A function with one unnamed json/jsonb argument
// takes the whole body when nothing matches by name.
struct FunctionChoice {
    std::vector<const FunctionInfo*> matches;
    bool whole_body = false;  // the single match takes the body as its one argument
};
FunctionChoice choose_function(const std::vector<FunctionInfo>& candidates,
                               const std::vector<std::string>& keys);

// SQL that calls the function with its arguments taken from the JSON object in
// parameter $1 (converted by json_to_record like PostgREST) and yields one
// json value (or nothing, for void functions).
std::string call_sql(const FunctionInfo& fn, const std::vector<std::string>& keys, bool whole_body);

struct ApiError {
    int status = 500;
    nlohmann::json body;  // {"code","details","hint","message"}
};

ApiError api_error(int status, std::string_view code, std::string_view message,
                   const nlohmann::json& details = nullptr, const nlohmann::json& hint = nullptr);

// HTTP status PostgREST gives a database error with this SQLSTATE.
// 42501 depends on whether the request carried an account token.
int status_for_sqlstate(std::string_view sqlstate, bool authenticated);

ApiError database_error(std::string_view sqlstate, std::string_view message,
                        const std::optional<std::string>& detail, const std::optional<std::string>& hint,
                        bool authenticated);

// 404 PGRST202 for a name/argument set without a function. keys are sorted here.
ApiError function_not_found(std::string_view schema, std::string_view name, std::vector<std::string> keys,
                            const std::vector<FunctionInfo>& same_name);

// 300 PGRST203 when several overloads fit.
ApiError function_ambiguous(const std::vector<const FunctionInfo*>& matches);

}  // namespace zelkin::backend
