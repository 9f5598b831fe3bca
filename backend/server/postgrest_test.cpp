/*
 * Exercises the pure PostgREST helpers: choosing an overload by the keys sent, the exact SQL that
 * calls it, the HTTP status for each SQLSTATE, and the PGRST error bodies. Candidates come from
 * one helper and results are compared to exact strings, so any change to generated SQL or message
 * wording must be matched here.
 */
#include "postgrest.hpp"

#include <gtest/gtest.h>

using namespace zelkin::backend;

namespace {
// Every candidate shares schema public and one name, so cases differ only in their inputs and in
// how many trailing inputs have defaults.
FunctionInfo fn(std::vector<FunctionArg> inputs, int defaults = 0) {
    FunctionInfo f;
    f.schema = "public";
    f.name = "screen_link_create";
    f.inputs = std::move(inputs);
    f.defaults = defaults;
    return f;
}
}  // namespace

TEST(PostgrestLookup, MatchesByExactArgumentNamesRespectingDefaults) {
    const std::vector<FunctionInfo> candidates = {
        fn({{"p_device", "text"}}),
        fn({{"p_device", "text"}, {"p_program", "text"}, {"p_version", "text"}}, 1),
    };
    // Worked case: {"p_device","p_program"} picks candidate 1, because three inputs less one
    // default leaves two required names and both are sent; candidate 0 fails on the extra key.
    struct Case {
        std::vector<std::string> keys;
        int expected;  // index into candidates, -1 none
    } cases[] = {
        {{"p_device"}, 0},
        {{"p_device", "p_program"}, 1},               // p_version has a default
        {{"p_device", "p_program", "p_version"}, 1},
        {{"p_program", "p_version"}, -1},             // p_device is required
        {{"p_device", "p_other"}, -1},                // an unknown key never matches
        {{}, -1},
    };
    for (const auto& c : cases) {
        const auto choice = choose_function(candidates, c.keys);
        if (c.expected < 0) {
            EXPECT_TRUE(choice.matches.empty());
        } else {
            ASSERT_EQ(choice.matches.size(), 1u);
            // Compares addresses, so each match must point into candidates itself.
            EXPECT_EQ(choice.matches[0], &candidates[static_cast<size_t>(c.expected)]);
        }
    }
}

// The overloads differ only in argument type, and matching looks at names alone, so both fit and
// function_ambiguous answers 300.
TEST(PostgrestLookup, OverlappingOverloadsAreAmbiguous) {
    const std::vector<FunctionInfo> candidates = {fn({{"a", "integer"}}), fn({{"a", "text"}})};
    const auto choice = choose_function(candidates, {"a"});
    EXPECT_EQ(choice.matches.size(), 2u);
    const auto e = function_ambiguous(choice.matches);
    EXPECT_EQ(e.status, 300);
    EXPECT_EQ(e.body["code"], "PGRST203");
}

// No sent key names the unnamed argument, so the body is taken whole and call_sql, given no keys,
// casts $1 to the argument's own type.
TEST(PostgrestLookup, SingleUnnamedJsonArgumentTakesTheBody) {
    const std::vector<FunctionInfo> candidates = {fn({{"", "jsonb"}})};
    const auto choice = choose_function(candidates, {"anything", "else"});
    ASSERT_EQ(choice.matches.size(), 1u);
    EXPECT_TRUE(choice.whole_body);
    EXPECT_EQ(call_sql(candidates[0], {}, true), R"(select to_json("public"."screen_link_create"($1::jsonb)))");
}

// Embedded quotes are doubled in function, argument and record column names; p_unused is left out
// of the call because it is not sent, and defaults = 2 makes both trailing inputs optional.
TEST(PostgrestSql, QuotesEveryIdentifierAndPassesValuesAsOneParameter) {
    FunctionInfo f = fn({{"p_id", "uuid"}, {"we\"ird", "text[]"}, {"p_unused", "integer"}}, 2);
    f.name = "do\"it";
    EXPECT_EQ(call_sql(f, {"p_id", "we\"ird"}, false),
              R"(select to_json("public"."do""it"("p_id" := _args."p_id", "we""ird" := _args."we""ird")) from json_to_record($1::json) as _args("p_id" uuid, "we""ird" text[]))");
    // A void function is called bare, without to_json, and with no keys there is no json_to_record
    // clause.
    f.returns_void = true;
    EXPECT_EQ(call_sql(f, {}, false), R"(select "public"."do""it"())");
    f.returns_void = false;
    // A set-returning function is aggregated with json_agg, and coalesce turns zero rows into an
    // empty array.
    f.returns_set = true;
    EXPECT_EQ(call_sql(f, {"p_id"}, false),
              R"(select coalesce(json_agg(_row), '[]'::json) from json_to_record($1::json) as _args("p_id" uuid), lateral "public"."do""it"("p_id" := _args."p_id") as _row)");
}

// 42501 is the one state whose status depends on the token: 401 without one, 403 with one. PT418
// yields 418.
TEST(PostgrestErrors, StatusFollowsSqlstate) {
    struct Case {
        const char* state;
        bool authenticated;
        int status;
    } cases[] = {
        {"P0001", false, 400}, {"42501", false, 401}, {"42501", true, 403}, {"42883", false, 404},
        {"42P01", false, 404}, {"23505", false, 409}, {"23503", true, 409}, {"25006", false, 405},
        {"08006", false, 503}, {"53300", false, 503}, {"XX000", false, 500}, {"P0002", false, 500},
        {"22P02", false, 400}, {"23514", false, 400}, {"PT418", false, 418}, {"40001", false, 500},
        {"57014", false, 500}, {"28000", false, 403},
    };
    for (const auto& c : cases) EXPECT_EQ(status_for_sqlstate(c.state, c.authenticated), c.status) << c.state;
}

// A missing detail becomes null in details while the hint is kept as given.
TEST(PostgrestErrors, RaisedExceptionKeepsItsFields) {
    const auto e = database_error("P0001", "link_not_found", std::nullopt, std::string("try again"), false);
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.body, (nlohmann::json{{"code", "P0001"}, {"message", "link_not_found"}, {"details", nullptr}, {"hint", "try again"}}));
}

// Keys are passed unsorted and come back sorted; empty keys read "without parameters", and a
// non-empty same_name list adds a hint naming that overload's arguments.
TEST(PostgrestErrors, NotFoundNamesSortedArguments) {
    auto e = function_not_found("public", "screen_link_create", {"p_version", "p_device", "p_program"}, {});
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.body["code"], "PGRST202");
    EXPECT_EQ(e.body["message"],
              "Could not find the function public.screen_link_create(p_device, p_program, p_version) in the schema cache");
    EXPECT_EQ(e.body["details"],
              "Searched for the function public.screen_link_create with parameters p_device, p_program, p_version or "
              "with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.");
    EXPECT_TRUE(e.body["hint"].is_null());

    e = function_not_found("public", "nothing_here", {}, {});
    EXPECT_EQ(e.body["message"], "Could not find the function public.nothing_here without parameters in the schema cache");

    e = function_not_found("public", "screen_link_create", {"p_x"}, {fn({{"p_device", "text"}})});
    EXPECT_EQ(e.body["hint"], "Perhaps you meant to call the function public.screen_link_create(p_device)");
}

TEST(PostgrestSql, QuoteIdent) {
    EXPECT_EQ(quote_ident("anon"), "\"anon\"");
    // The embedded quote is doubled, so the rest of the text stays inside one quoted identifier.
    EXPECT_EQ(quote_ident("a\"; drop table x; --"), "\"a\"\"; drop table x; --\"");
}
