/*
 * The JSON of a trace line, on the JSON library: one line parsed into a
 * value, with what is wrong and its column when it is no JSON; strings
 * quoted for the writer. Used by the trace's reader and writer only.
 */
#ifndef MELVO_VTRACE_JSON_H
#define MELVO_VTRACE_JSON_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vtrace {

using json = nlohmann::json;

/* Parses one line into out; false with a short description of what is
 * wrong and its column ("',' or '}' expected at column 12"). Bytes that are
 * no UTF-8 are taken into strings as they come, as lines of older
 * recordings have them. */
bool json_parse(const std::string &text, json &out, std::string &error);

/* A JSON string literal of text; its bytes beyond ASCII as they are. */
std::string json_quote(const std::string &text);

/* The member called name of an object, or null: the first one when a line
 * names it twice. */
const json *json_get(const json &object, const char *name);

/* A whole number as the trace writes them (no point, no exponent, at most 18
 * digits) into out; false for anything else. */
bool json_whole(const json &v, int64_t &out);

} // namespace vtrace

#endif /* MELVO_VTRACE_JSON_H */
