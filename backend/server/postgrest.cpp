/*
 * Turns a named-parameter function call into SQL and turns failures into JSON error bodies.
 * choose_function filters overloads by the sent keys, falling back to a single unnamed json or
 * jsonb parameter. call_sql then builds one statement whose arguments all come from the JSON bound
 * as $1. The error helpers build bodies with code, details, hint and message, and map SQLSTATE
 * classes to HTTP statuses.
 */
#include "postgrest.hpp"

#include <algorithm>
#include <set>

namespace zelkin::backend {

// Inner double quotes are doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

static bool is_json_type(const std::string& type) { return type == "json" || type == "jsonb"; }

FunctionChoice choose_function(const std::vector<FunctionInfo>& candidates, const std::vector<std::string>& keys) {
    FunctionChoice choice;
    const std::set<std::string> sent(keys.begin(), keys.end());
    for (const auto& fn : candidates) {
        // Defaults are counted from the end, so each of the first required inputs must be named
        // and sent.
        const int required = static_cast<int>(fn.inputs.size()) - fn.defaults;
        bool ok = true;
        std::set<std::string> names;
        for (size_t i = 0; i < fn.inputs.size(); ++i) {
            const auto& arg = fn.inputs[i];
            if (!arg.name.empty()) names.insert(arg.name);
            // E.g. f(a, b DEFAULT 1): keys {a} pass, keys {} fail because a is required, and keys
            // {b} fail for the same reason.
            if (static_cast<int>(i) < required && (arg.name.empty() || !sent.count(arg.name))) ok = false;
        }
        // Each sent key must name some input; one extra key disqualifies the function.
        for (const auto& k : sent)
            if (!names.count(k)) ok = false;
        if (ok) choice.matches.push_back(&fn);
    }
    // Named matches take precedence; the single-json fallback is tried only when none fit.
    if (!choice.matches.empty()) return choice;
    for (const auto& fn : candidates) {
        if (fn.inputs.size() == 1 && fn.inputs[0].name.empty() && is_json_type(fn.inputs[0].type)) {
            choice.matches.push_back(&fn);
            choice.whole_body = true;
        }
    }
    // With several json candidates, whole_body is cleared and the matches are returned as they
    // are.
    if (choice.matches.size() > 1) choice.whole_body = false;
    return choice;
}

std::string call_sql(const FunctionInfo& fn, const std::vector<std::string>& keys, bool whole_body) {
    const std::string callee = quote_ident(fn.schema) + "." + quote_ident(fn.name);
    std::string call;
    std::string from;
    if (whole_body) {
        // The whole request body is cast to the parameter's declared type.
        call = callee + "($1::" + fn.inputs[0].type + ")";
    } else {
        const std::set<std::string> sent(keys.begin(), keys.end());
        std::string named;
        std::string columns;
        for (const auto& arg : fn.inputs) {
            // Inputs that were not sent are left out so their defaults apply; argument order
            // follows the function, not the keys.
            if (arg.name.empty() || !sent.count(arg.name)) continue;
            if (!named.empty()) {
                named += ", ";
                columns += ", ";
            }
            named += quote_ident(arg.name) + " := _args." + quote_ident(arg.name);
            columns += quote_ident(arg.name) + " " + arg.type;
        }
        call = callee + "(" + named + ")";
        // E.g. f(a int) with key a gives "public"."f"("a" := _args."a") from
        // json_to_record($1::json) as _args("a" int).
        if (!columns.empty()) from = " from json_to_record($1::json) as _args(" + columns + ")";
    }
    if (fn.returns_void) return "select " + call + from;
    if (fn.returns_set) {
        // With no arguments the set is read straight from the call; coalesce turns an empty set
        // into [] rather than null.
        if (from.empty()) return "select coalesce(json_agg(_row), '[]'::json) from " + call + " as _row";
        // With arguments, the call is joined laterally to the one-row record built from $1.
        return "select coalesce(json_agg(_row), '[]'::json)" + from + ", lateral " + call + " as _row";
    }
    return "select to_json(" + call + ")" + from;
}

ApiError api_error(int status, std::string_view code, std::string_view message, const nlohmann::json& details,
                   const nlohmann::json& hint) {
    ApiError e;
    e.status = status;
    e.body = {{"code", std::string(code)}, {"details", details}, {"hint", hint}, {"message", std::string(message)}};
    return e;
}

int status_for_sqlstate(std::string_view s, bool authenticated) {
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    // A custom status raised as SQLSTATE 'PTxyz'.
    if (s.size() == 5 && starts("PT") && std::all_of(s.begin() + 2, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoi(std::string(s.substr(2)));
    if (starts("08")) return 503;
    if (starts("09")) return 500;
    if (starts("0L") || starts("0P")) return 403;
    // Foreign-key and unique violations give 409.
    if (s == "23503" || s == "23505") return 409;
    // 25006 is tested before the wider "25" class below, so the order of these tests matters.
    if (s == "25006") return 405;
    if (starts("25")) return 500;
    if (starts("28")) return 403;
    if (starts("2D") || starts("38") || starts("39") || starts("3B")) return 500;
    if (starts("40")) return 500;
    if (starts("53")) return 503;
    if (starts("54") || starts("55") || starts("57") || starts("58") || starts("F0") || starts("HV")) return 500;
    if (s == "P0001") return 400;
    if (starts("P0") || starts("XX")) return 500;
    // An undefined function or table gives 404.
    if (s == "42883" || s == "42P01") return 404;
    if (s == "42P17") return 500;
    // An insufficient-privilege error gives 401 to an anonymous request and 403 to an
    // authenticated one.
    if (s == "42501") return authenticated ? 403 : 401;
    // Any other code, including the rest of class 42, gives 400.
    return 400;
}

ApiError database_error(std::string_view sqlstate, std::string_view message, const std::optional<std::string>& detail,
                        const std::optional<std::string>& hint, bool authenticated) {
    // A missing detail or hint becomes JSON null in the body.
    return api_error(status_for_sqlstate(sqlstate, authenticated), sqlstate, message,
                     detail ? nlohmann::json(*detail) : nlohmann::json(nullptr),
                     hint ? nlohmann::json(*hint) : nlohmann::json(nullptr));
}

static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

ApiError function_not_found(std::string_view schema, std::string_view name, std::vector<std::string> keys,
                            const std::vector<FunctionInfo>& same_name) {
    // Keys are sorted so the message does not depend on request order; the vector is taken by
    // value, so the caller's copy is untouched.
    std::sort(keys.begin(), keys.end());
    const std::string func = std::string(schema) + "." + std::string(name);
    const std::string params = join(keys);
    // E.g. keys {b, a} give "Could not find the function public.f(a, b) in the schema cache".
    const std::string message = "Could not find the function " + func +
                                (keys.empty() ? " without parameters" : "(" + params + ")") + " in the schema cache";
    const std::string details = "Searched for the function " + func +
                                (keys.empty() ? std::string(" without parameters")
                                              : (keys.size() > 1 ? " with parameters " : " with parameter ") + params) +
                                " or with a single unnamed json/jsonb parameter, but no matches were found in the "
                                "schema cache.";
    nlohmann::json hint = nullptr;
    if (!same_name.empty()) {
        std::vector<std::string> names;
        // The hint offers only the named inputs of the first same-name function, sorted.
        for (const auto& arg : same_name.front().inputs)
            if (!arg.name.empty()) names.push_back(arg.name);
        std::sort(names.begin(), names.end());
        hint = "Perhaps you meant to call the function " + func + "(" + join(names) + ")";
    }
    return api_error(404, "PGRST202", message, details, hint);
}

ApiError function_ambiguous(const std::vector<const FunctionInfo*>& matches) {
    std::string list;
    for (const auto* fn : matches) {
        if (!list.empty()) list += ", ";
        std::string args;
        for (const auto& a : fn->inputs) {
            if (!args.empty()) args += ", ";
            // An unnamed input shows only its type; a named one shows "name => type".
            args += a.name.empty() ? a.type : a.name + " => " + a.type;
        }
        list += fn->schema + "." + fn->name + "(" + args + ")";
    }
    // The ambiguity error uses status 300 and null details.
    return api_error(300, "PGRST203", "Could not choose the best candidate function between: " + list,
                     nullptr, "Try renaming the parameters or the function itself in the database so function "
                              "overloading can be resolved");
}

}  // namespace zelkin::backend
