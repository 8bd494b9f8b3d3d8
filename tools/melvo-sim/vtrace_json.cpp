/*
 * A trace line through the JSON library's event parser. The parser builds
 * the value here, which lets the reader keep its limits (nesting, whole
 * numbers, the first of two members of one name) and say what is wrong in
 * the trace's own words, at the column where the line went wrong.
 */
#include "vtrace_json.h"

#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

namespace vtrace {

namespace {

/* The parser's message without the text it last read: that text is the
 * trace's own and may hold any words, those the reader looks for among them. */
std::string reason_of(const char *what)
{
    std::string s = what;
    const size_t read = s.find("; last read: '");
    if (read == std::string::npos)
        return s;
    std::string expected;
    const size_t tail = s.rfind("'; expected ");
    if (tail != std::string::npos && tail >= read + 13)
        expected = s.substr(tail + 1);
    return s.substr(0, read) + expected;
}

/* A trace line nests objects in arrays in an object: a little room beyond. */
constexpr size_t kMaxDepth = 8;
/* The largest whole number the trace reads: 18 digits. */
constexpr int64_t kMaxWhole = 999999999999999999;

/* Stands for a byte that is no ASCII while the line is parsed: the library
 * takes only UTF-8, older recordings carry paths and arguments as bytes. */
constexpr char kStandIn = 0x7f;

/* The line's characters, counting how far the parser has read. */
struct counting_iter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    const char *p = nullptr;
    const char *base = nullptr;
    size_t *read = nullptr;

    reference operator*() const { return *p; }
    counting_iter &operator++()
    {
        ++p;
        size_t n = static_cast<size_t>(p - base);
        if (n > *read)
            *read = n;
        return *this;
    }
    counting_iter operator++(int)
    {
        counting_iter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const counting_iter &o) const { return p == o.p; }
    bool operator!=(const counting_iter &o) const { return p != o.p; }
};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool token_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct open_part {
    json *value;
    bool array;
    size_t bracket; /* index of its '[' or '{' */
    size_t colon;   /* an object's: index of the ':' after its last name */
};

struct line_builder : nlohmann::json_sax<json> {
    const std::string &text;
    size_t read = 0;                /* characters the parser has taken */
    std::vector<uint8_t> stand_ins; /* the bytes kStandIn stands for, in order */
    size_t next_stand_in = 0;
    json &root;
    std::vector<open_part> open;
    std::deque<json> discarded;     /* second values of names given twice; a deque keeps their places */
    std::string pending_name;
    size_t value_end = 0;   /* index just past the last value */
    std::string error;      /* without its column */
    size_t column = 0;

    line_builder(const std::string &t, json &out) : text(t), root(out) {}

    bool fail(const std::string &what, size_t at)
    {
        if (error.empty()) {
            error = what;
            column = at;
        }
        return false;
    }
    /* Where a value would start after the one that ended last. */
    size_t after_last_value() const
    {
        size_t i = value_end;
        while (i < text.size() && blank(text[i]))
            i++;
        return i + 1;
    }
    /* The first character of the token the parser stopped in. */
    size_t token_start(size_t position) const
    {
        size_t k = std::min(position > 0 ? position - 1 : 0, text.size());
        while (k > 0 && token_char(text[k - 1]))
            k--;
        return k;
    }
    /* A value deeper than the reader takes fails where it would begin. */
    bool too_deep()
    {
        if (open.size() <= kMaxDepth)
            return false;
        /* An array's first value begins past the blanks after its '['; an
         * object's right after the ':'. */
        const open_part &o = open.back();
        size_t at = o.colon + 1;
        if (o.array)
            for (at = o.bracket + 1; at < text.size() && blank(text[at]);)
                at++;
        fail("nested too deep", at + 1);
        return true;
    }
    void restore(std::string &s)
    {
        if (stand_ins.empty())
            return;
        for (char &c : s)
            if (c == kStandIn && next_stand_in < stand_ins.size())
                c = static_cast<char>(stand_ins[next_stand_in++]);
    }
    /* Where the parser read up to, as the index just past a finished value:
     * after a number it has looked at one character more. */
    size_t end_of_number() const
    {
        if (read == text.size() && read > 0 && text[read - 1] >= '0' && text[read - 1] <= '9')
            return read;
        return read > 0 ? read - 1 : 0;
    }
    json *place(json &&v)
    {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        json &into = *open.back().value;
        if (open.back().array) {
            into.push_back(std::move(v));
            return &into.back();
        }
        /* A name given twice keeps its first value; the second is parsed
         * (and must be sound) but kept nowhere that a reader looks. It gets
         * a slot of its own all the same: while it is an open object or
         * array, the values inside it (names given twice among them) are
         * placed into it. */
        if (into.contains(pending_name)) {
            discarded.emplace_back(std::move(v));
            return &discarded.back();
        }
        return &*into.emplace(pending_name, std::move(v)).first;
    }
    bool scalar(json &&v, size_t end)
    {
        if (too_deep())
            return false;
        place(std::move(v));
        value_end = end;
        return true;
    }

    bool null() override { return scalar(json(nullptr), read); }
    bool boolean(bool b) override { return scalar(json(b), read); }
    bool number_integer(number_integer_t v) override { return scalar(json(v), end_of_number()); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v), end_of_number()); }
    bool number_float(number_float_t v, const string_t &) override { return scalar(json(v), end_of_number()); }
    bool string(string_t &s) override
    {
        restore(s);
        return scalar(json(std::move(s)), read);
    }
    bool binary(binary_t &) override { return false; }
    bool start_object(std::size_t) override { return start(json::object(), false); }
    bool start_array(std::size_t) override { return start(json::array(), true); }
    bool start(json &&v, bool array)
    {
        if (too_deep())
            return false;
        json *at = place(std::move(v));
        open.push_back(open_part{at, array, read - 1, 0});
        return true;
    }
    bool key(string_t &name) override
    {
        restore(name);
        pending_name = std::move(name);
        size_t i = read;
        while (i < text.size() && blank(text[i]))
            i++;
        open.back().colon = i;
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool end()
    {
        open.pop_back();
        value_end = read;
        return true;
    }

    /* A string that went wrong: its words in the trace's reader. */
    bool string_fault(const char *why, size_t position)
    {
        if (strstr(why, "control character") != nullptr)
            return fail("a control character in a string", position);
        if (strstr(why, "missing closing quote") != nullptr)
            return fail("a string not closed", text.size() + 1);
        if (strstr(why, "after backslash") != nullptr) {
            if (position > text.size())
                return fail("a string not closed", text.size() + 1);
            return fail("a bad escape in a string", position + 1);
        }
        if (strstr(why, "4 hex digits") != nullptr) {
            size_t bad = position - 1; /* the character that is no hex digit, or the end */
            size_t u = bad;
            while (u > 0 && hex_digit(text[u - 1]) && bad - u < 3)
                u--;
            if (u == 0)
                return fail("a bad \\u escape", position + 1);
            u--; /* the 'u' */
            if (u + 1 + 4 > text.size())
                return fail("a cut-off \\u escape", u + 2);
            return fail("a bad \\u escape", position + 1);
        }
        if (strstr(why, "surrogate") != nullptr)
            return fail("a bad \\u escape", position);
        return false;
    }
    bool number_fault(const char *why, size_t position)
    {
        if (strstr(why, "after '-'") != nullptr)
            return fail("a value expected", position);
        if (strstr(why, "after '.'") != nullptr)
            return fail("digits expected after the point", position);
        if (strstr(why, "exponent") != nullptr)
            return fail("digits expected in the exponent", position);
        return false;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override
    {
        const std::string reason = reason_of(ex.what());
        const char *why = reason.c_str();
        if (ex.id == 406) /* a number past what a double holds */
            return too_deep() || fail("a number out of range", position + 1);
        if (strstr(why, "while parsing object key") != nullptr) {
            if (string_fault(why, position))
                return false;
            return fail("a string expected", token_start(position) + 1);
        }
        if (strstr(why, "while parsing object separator") != nullptr)
            return fail("':' expected", open.empty() ? position : open.back().colon + 1);
        if (strstr(why, "while parsing object -") != nullptr)
            return fail("',' or '}' expected", after_last_value());
        if (strstr(why, "while parsing array -") != nullptr)
            return fail("',' or ']' expected", after_last_value());
        if (strstr(why, "; expected end of input") != nullptr)
            return fail("text after the value", after_last_value());
        /* Where a value was to begin. */
        if (too_deep() || string_fault(why, position) || number_fault(why, position))
            return false;
        return fail("a value expected", token_start(position) + 1);
    }
};

} // namespace

bool json_parse(const std::string &text, json &out, std::string &error)
{
    out = json();
    line_builder b(text, out);
    std::string plain;
    const std::string *line = &text;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || c == kStandIn)
            b.stand_ins.push_back(u);
    }
    /* Only a line with bytes beyond ASCII needs them stood in for. */
    bool beyond_ascii = false;
    for (uint8_t u : b.stand_ins)
        beyond_ascii = beyond_ascii || u >= 0x80;
    if (beyond_ascii) {
        plain = text;
        for (char &c : plain)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = kStandIn;
        line = &plain;
    } else {
        b.stand_ins.clear();
    }
    counting_iter first{line->data(), line->data(), &b.read};
    counting_iter last{line->data() + line->size(), line->data(), &b.read};
    if (json::sax_parse(first, last, &b))
        return true;
    if (b.error.empty())
        b.fail("a value expected", 1);
    error = b.error + " at column " + std::to_string(b.column);
    return false;
}

std::string json_quote(const std::string &text)
{
    /* The bytes beyond ASCII go out as they are, as the reader takes them:
     * stood in for while the library writes the rest. */
    std::string plain = text;
    std::vector<char> bytes;
    for (char &c : plain) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == kStandIn) {
            bytes.push_back(c);
            c = kStandIn;
        }
    }
    std::string out = json(plain).dump();
    size_t next = 0;
    for (char &c : out)
        if (c == kStandIn && next < bytes.size())
            c = bytes[next++];
    return out;
}

const json *json_get(const json &object, const char *name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool json_whole(const json &v, int64_t &out)
{
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(kMaxWhole))
            return false;
        out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
    }
    if (!v.is_number_integer())
        return false;
    int64_t i = v.get<int64_t>();
    if (i > kMaxWhole || i < -kMaxWhole)
        return false;
    out = i;
    return true;
}

} // namespace vtrace
