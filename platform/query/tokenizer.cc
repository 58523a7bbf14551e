/*
 * Turns SQL text into positioned tokens, and writes a token back as SQL. `tokenize` builds a
 * `Tokenizer` whose `run` loop calls `next_token` until the text is used up; that method picks a
 * reader from the current character and up to two bytes after it. The readers share a byte offset
 * and a line/column position, which move together through `advance`, so a span is simply their
 * values before and after a call. Whitespace and comments give an empty result, and the first
 * error ends the run and discards the tokens read so far.
 */
#include "platform/query/tokenizer.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/base/result.h"

namespace query {

bool Token::is_keyword(std::string_view keyword) const {
  // A quoted word is never a keyword, so a delimited `select` stays an identifier. Comparing the
  // sizes first also keeps `keyword[i]` in range below.
  if (kind != TokenKind::Word || quote_style || text.size() != keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only the token's letter is folded, so a lower-case letter in `keyword` can never match.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

namespace {

// Doubles each closing delimiter inside the text, which undoes what `until_quote` collapsed: it's
// becomes 'it''s'.
std::string quoted(std::string_view text, char open, char close) {
  std::string out(1, open);
  for (char c : text) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

// Fixed spelling of the kinds that have exactly one. Kinds whose spelling depends on the token's
// text give an empty view here and are handled by `to_string` before it falls back to this table.
std::string_view symbol(TokenKind kind) {
  switch (kind) {
    case TokenKind::Comma:
      return ",";
    case TokenKind::SemiColon:
      return ";";
    case TokenKind::LParen:
      return "(";
    case TokenKind::RParen:
      return ")";
    case TokenKind::LBracket:
      return "[";
    case TokenKind::RBracket:
      return "]";
    case TokenKind::LBrace:
      return "{";
    case TokenKind::RBrace:
      return "}";
    case TokenKind::Period:
      return ".";
    case TokenKind::Colon:
      return ":";
    case TokenKind::DoubleColon:
      return "::";
    case TokenKind::Assignment:
      return ":=";
    case TokenKind::Eq:
      return "=";
    case TokenKind::DoubleEq:
      return "==";
    case TokenKind::Lt:
      return "<";
    case TokenKind::Gt:
      return ">";
    case TokenKind::LtEq:
      return "<=";
    case TokenKind::GtEq:
      return ">=";
    case TokenKind::Spaceship:
      return "<=>";
    case TokenKind::Plus:
      return "+";
    case TokenKind::Minus:
      return "-";
    case TokenKind::Mul:
      return "*";
    case TokenKind::Div:
      return "/";
    case TokenKind::Mod:
      return "%";
    case TokenKind::StringConcat:
      return "||";
    case TokenKind::Pipe:
      return "|";
    case TokenKind::Ampersand:
      return "&";
    case TokenKind::Caret:
      return "^";
    case TokenKind::Tilde:
      return "~";
    case TokenKind::TildeAsterisk:
      return "~*";
    case TokenKind::ExclamationMarkTilde:
      return "!~";
    case TokenKind::ExclamationMarkTildeAsterisk:
      return "!~*";
    case TokenKind::ExclamationMark:
      return "!";
    case TokenKind::ShiftLeft:
      return "<<";
    case TokenKind::ShiftRight:
      return ">>";
    case TokenKind::Arrow:
      return "->";
    case TokenKind::LongArrow:
      return "->>";
    case TokenKind::RArrow:
      return "=>";
    case TokenKind::Backslash:
      return "\\";
    case TokenKind::Sharp:
      return "#";
    case TokenKind::AtSign:
      return "@";
    default:
      return "";
  }
}

}  // namespace

std::string Token::to_string() const {
  switch (kind) {
    case TokenKind::Eof:
      return "EOF";
    case TokenKind::Word:
      return quote_style ? quoted(text, *quote_style, *quote_style) : text;
    case TokenKind::Number:
      // The suffix is not part of `text`, so it is put back here: text 10 with `long_number` set
      // gives 10L.
      return long_number ? text + "L" : text;
    case TokenKind::SingleQuotedString:
      return quoted(text, '\'', '\'');
    case TokenKind::DoubleQuotedString:
      return quoted(text, '"', '"');
    case TokenKind::NationalString:
      return "N" + quoted(text, '\'', '\'');
    case TokenKind::HexString:
      // Both hex notations end up here, so a token read from 0x1F is written as X'1F'.
      return "X" + quoted(text, '\'', '\'');
    case TokenKind::DollarQuotedString:
      // The content needs no escaping, because `dollar` ends it at the first closing delimiter and
      // it therefore cannot contain one.
      return "$" + tag + "$" + text + "$" + tag + "$";
    case TokenKind::Placeholder:
    case TokenKind::Char:
    case TokenKind::Neq:
      return text;
    default:
      return std::string(symbol(kind));
  }
}

namespace {

// Single-pass reader over one text. A reader method starts with `pos_` on the first character of
// its token (after any N or X prefix) and leaves it just past the last one.
class Tokenizer {
 public:
  Tokenizer(const Dialect& dialect, std::string_view sql) : dialect_(dialect), sql_(sql) {}

  ParseResult<std::vector<TokenWithSpan>> run() {
    std::vector<TokenWithSpan> tokens;
    while (pos_ < sql_.size()) {
      // Both start values are taken before the call because `next_token` moves `pos_` and `loc_`;
      // afterwards these hold the end of the span.
      Location start = loc_;
      size_t begin = pos_;
      auto token = next_token(tokens);
      if (!token) return std::unexpected(std::move(token).error());
      if (!token->has_value()) continue;  // whitespace or a comment
      tokens.push_back({std::move(**token), Span{start, loc_, begin, pos_}});
    }
    return tokens;
  }

 private:
  using Step = ParseResult<std::optional<Token>>;

  // Decodes the character at the current position without moving; 0 at the end.
  ParseResult<char32_t> current(size_t* length) const {
    *length = 0;
    // A NUL byte in the text also decodes to 0, but with length 1; length 0 is what marks the end.
    if (pos_ >= sql_.size()) return U'\0';
    auto byte = static_cast<unsigned char>(sql_[pos_]);
    if (byte < 0x80) {
      *length = 1;
      return byte;
    }
    // The lead byte gives the sequence length. Continuation bytes (0x80 to 0xBF) cannot start a
    // character and give 0, which is refused below.
    size_t n = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    // Lead bytes above 0xF4 would encode values beyond U+10FFFF. The size check keeps the loop
    // from reading past the end when the last character is cut short.
    if (n == 0 || byte > 0xF4 || pos_ + n > sql_.size()) return invalid_utf8();
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // For the bytes C3 A9, 0xC3 gives 3, then (3 << 6) | 0x29 is 0xE9.
    char32_t c = byte & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
      auto more = static_cast<unsigned char>(sql_[pos_ + i]);
      if ((more & 0xC0) != 0x80) return invalid_utf8();
      c = (c << 6) | (more & 0x3F);
    }
    // Smallest value allowed per length, indexed by `n`, which refuses overlong forms: C0 AF would
    // decode to 0x2F, below 0x80. Surrogates are refused as well, since they are not characters in
    // UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return invalid_utf8();
    *length = n;
    return c;
  }

  // Reports the position of the bad character itself, not the start of the token around it.
  std::unexpected<ParserError> invalid_utf8() const {
    return std::unexpected(ParserError::tokenizer("Invalid UTF-8 in SQL text", loc_));
  }

  // Lookahead that gives NUL past the end, so callers can test following bytes without a bounds
  // check; NUL matches none of the digits, quotes or symbols they look for.
  char byte_at(size_t ahead) const {
    return pos_ + ahead < sql_.size() ? sql_[pos_ + ahead] : '\0';
  }

  // Moves past one character of `length` bytes.
  void advance(size_t length) {
    // Columns count characters, not bytes: a three-byte character moves `pos_` by 3 and the column
    // by 1. Reads `sql_[pos_]`, so it must not be called at the end of the text.
    if (sql_[pos_] == '\n') {
      ++loc_.line;
      loc_.column = 1;
    } else {
      ++loc_.column;
    }
    pos_ += length;
  }
  // Moves past `count` ASCII characters.
  void skip(size_t count) {
    for (size_t i = 0; i < count; ++i) advance(1);
  }

  static Token make(TokenKind kind, std::string text = {}) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    return t;
  }
  Step symbol_token(TokenKind kind, size_t length) {
    skip(length);
    return make(kind);
  }

  // Reads one token, or skips one whitespace character or comment and returns an empty optional.
  // The order of the tests matters, since several starts overlap. `previous` is needed only to
  // tell a decimal point from a qualifying period.
  Step next_token(const std::vector<TokenWithSpan>& previous) {
    size_t length = 0;
    QUARN_ASSIGN_OR_RETURN(char32_t c, current(&length));
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      advance(1);
      return std::optional<Token>();
    }
    char c1 = byte_at(1);
    // Tested before the identifier rules, because N and X can also start a word. The prefix is
    // skipped so that `quoted_string` begins on the quote; an unterminated literal is thus
    // reported at the quote, while the span of a finished one includes the prefix.
    if ((c == 'N' || c == 'n') && c1 == '\'') {
      skip(1);
      return quoted_string(TokenKind::NationalString, '\'');
    }
    if ((c == 'X' || c == 'x') && c1 == '\'') {
      skip(1);
      return quoted_string(TokenKind::HexString, '\'');
    }
    // The dialect is asked before the plain quote tests, so a dialect that delimits identifiers
    // with double quotes gets a Word; otherwise the same text becomes a DoubleQuotedString.
    if (dialect_.is_delimited_identifier_start(c)) return delimited_identifier(c, length);
    if (dialect_.is_identifier_start(c)) return word();
    if (c == '\'') return quoted_string(TokenKind::SingleQuotedString, '\'');
    if (c == '"') return quoted_string(TokenKind::DoubleQuotedString, '"');
    // After a word or a closing bracket a period is taken as a qualifier, even when a digit
    // follows: a.5 gives Word, Period, Number 5, while (.5 gives LParen and Number .5.
    bool after_value = !previous.empty() && (previous.back().token.kind == TokenKind::Word ||
                                             previous.back().token.kind == TokenKind::RParen ||
                                             previous.back().token.kind == TokenKind::RBracket);
    if ((c >= '0' && c <= '9') || (c == '.' && c1 >= '0' && c1 <= '9' && !after_value)) {
      return number();
    }
    // Longer symbols are tested before their own prefixes, as the first match wins.
    switch (c) {
      case ',':
        return symbol_token(TokenKind::Comma, 1);
      case ';':
        return symbol_token(TokenKind::SemiColon, 1);
      case '(':
        return symbol_token(TokenKind::LParen, 1);
      case ')':
        return symbol_token(TokenKind::RParen, 1);
      case '[':
        return symbol_token(TokenKind::LBracket, 1);
      case ']':
        return symbol_token(TokenKind::RBracket, 1);
      case '{':
        return symbol_token(TokenKind::LBrace, 1);
      case '}':
        return symbol_token(TokenKind::RBrace, 1);
      case '.':
        return symbol_token(TokenKind::Period, 1);
      case '+':
        return symbol_token(TokenKind::Plus, 1);
      case '*':
        return symbol_token(TokenKind::Mul, 1);
      case '%':
        return symbol_token(TokenKind::Mod, 1);
      case '^':
        return symbol_token(TokenKind::Caret, 1);
      case '&':
        return symbol_token(TokenKind::Ampersand, 1);
      case '\\':
        return symbol_token(TokenKind::Backslash, 1);
      case '#':
        return symbol_token(TokenKind::Sharp, 1);
      case '@':
        return symbol_token(TokenKind::AtSign, 1);
      case ':':
        if (c1 == ':') return symbol_token(TokenKind::DoubleColon, 2);
        if (c1 == '=') return symbol_token(TokenKind::Assignment, 2);
        return symbol_token(TokenKind::Colon, 1);
      case '=':
        if (c1 == '>') return symbol_token(TokenKind::RArrow, 2);
        if (c1 == '=') return symbol_token(TokenKind::DoubleEq, 2);
        return symbol_token(TokenKind::Eq, 1);
      case '!':
        if (c1 == '=') {
          skip(2);
          // Neq has two spellings, so the one used is kept in `text` for `to_string`.
          return make(TokenKind::Neq, "!=");
        }
        if (c1 == '~' && byte_at(2) == '*') {
          return symbol_token(TokenKind::ExclamationMarkTildeAsterisk, 3);
        }
        if (c1 == '~') return symbol_token(TokenKind::ExclamationMarkTilde, 2);
        return symbol_token(TokenKind::ExclamationMark, 1);
      case '<':
        // Must come before the <= test, or <=> would split into LtEq and Gt.
        if (c1 == '=' && byte_at(2) == '>') return symbol_token(TokenKind::Spaceship, 3);
        if (c1 == '=') return symbol_token(TokenKind::LtEq, 2);
        if (c1 == '>') {
          skip(2);
          return make(TokenKind::Neq, "<>");
        }
        if (c1 == '<') return symbol_token(TokenKind::ShiftLeft, 2);
        return symbol_token(TokenKind::Lt, 1);
      case '>':
        if (c1 == '=') return symbol_token(TokenKind::GtEq, 2);
        if (c1 == '>') return symbol_token(TokenKind::ShiftRight, 2);
        return symbol_token(TokenKind::Gt, 1);
      case '-':
        // Two dashes start a comment wherever a token can start, so a--1 yields only the word a.
        if (c1 == '-') return line_comment();
        if (c1 == '>' && byte_at(2) == '>') return symbol_token(TokenKind::LongArrow, 3);
        if (c1 == '>') return symbol_token(TokenKind::Arrow, 2);
        return symbol_token(TokenKind::Minus, 1);
      case '/':
        if (c1 == '*') return block_comment();
        return symbol_token(TokenKind::Div, 1);
      case '|':
        if (c1 == '|') return symbol_token(TokenKind::StringConcat, 2);
        return symbol_token(TokenKind::Pipe, 1);
      case '~':
        if (c1 == '*') return symbol_token(TokenKind::TildeAsterisk, 2);
        return symbol_token(TokenKind::Tilde, 1);
      case '?':
        return placeholder(1);
      case '$':
        return dollar();
      default: {
        // Takes all bytes of the character, so a multi-byte one stays whole in a single Char
        // token.
        std::string text(sql_.substr(pos_, length));
        advance(length);
        return make(TokenKind::Char, std::move(text));
      }
    }
  }

  // The first character goes through `is_identifier_part` too, so a dialect must accept its start
  // characters there as well; otherwise the word would be empty and `pos_` would not move.
  Step word() {
    size_t begin = pos_;
    while (pos_ < sql_.size()) {
      size_t length = 0;
      QUARN_ASSIGN_OR_RETURN(char32_t c, current(&length));
      if (!dialect_.is_identifier_part(c)) break;
      advance(length);
    }
    return make(TokenKind::Word, std::string(sql_.substr(begin, pos_ - begin)));
  }

  // Reads up to the closing `quote`; a doubled quote stands for one.
  ParseResult<std::string> until_quote(char32_t quote, Location start, std::string_view error) {
    std::string text;
    while (true) {
      if (pos_ >= sql_.size()) {
        // Reported where the literal began, as the end of the text would say little about which
        // quote is open.
        return std::unexpected(ParserError::tokenizer(std::string(error), start));
      }
      size_t length = 0;
      QUARN_ASSIGN_OR_RETURN(char32_t c, current(&length));
      // On a quote, the first one is passed and the next byte decides. If it is not another quote,
      // the text is complete; if it is, control falls through and the second quote is appended as
      // content. So 'it''s' gives it's, and '' gives an empty text. A backslash has no special
      // meaning here.
      if (c == quote) {
        advance(length);
        if (byte_at(0) != static_cast<char>(quote)) return text;
      }
      text.append(sql_.substr(pos_, length));
      advance(length);
    }
  }

  Step quoted_string(TokenKind kind, char quote) {
    Location start = loc_;
    skip(1);
    QUARN_ASSIGN_OR_RETURN(auto text, until_quote(quote, start, "Unterminated string literal"));
    return make(kind, std::move(text));
  }

  Step delimited_identifier(char32_t quote, size_t length) {
    Location start = loc_;
    advance(length);
    std::string error =
        fmt::format("Expected close delimiter '{}' before EOF.", static_cast<char>(quote));
    QUARN_ASSIGN_OR_RETURN(auto text, until_quote(quote, start, error));
    Token t = make(TokenKind::Word, std::move(text));
    // Set even for an empty identifier; it is what keeps `is_keyword` from matching this word.
    t.quote_style = static_cast<char>(quote);
    return t;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex_digit(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Step number() {
    size_t begin = pos_;
    // A digit must follow the x. Without one, as in 0x alone, only the 0 is read as a Number and x
    // is left for the next token.
    if (byte_at(0) == '0' && (byte_at(1) == 'x' || byte_at(1) == 'X') && hex_digit(byte_at(2))) {
      skip(2);
      size_t digits = pos_;
      while (hex_digit(byte_at(0))) skip(1);
      // The prefix is dropped, so 0x1F and X'1F' give the same kind and text.
      return make(TokenKind::HexString, std::string(sql_.substr(digits, pos_ - digits)));
    }
    while (digit(byte_at(0))) skip(1);
    // Digits are optional after the point, so 1. is a complete number, and they are optional
    // before it for a start such as .5.
    if (byte_at(0) == '.') {
      skip(1);
      while (digit(byte_at(0))) skip(1);
    }
    if (byte_at(0) == 'e' || byte_at(0) == 'E') {
      char next = byte_at(1);
      // The e belongs to the number only if an exponent really follows. 1e+5 is one token, whereas
      // 1e gives Number 1 and leaves the e to start the next token.
      if (digit(next) || ((next == '+' || next == '-') && digit(byte_at(2)))) {
        // Takes the e plus the sign or first digit just checked; the loop reads any remaining
        // digits.
        skip(2);
        while (digit(byte_at(0))) skip(1);
      }
    }
    Token t = make(TokenKind::Number, std::string(sql_.substr(begin, pos_ - begin)));
    // Only an upper-case L counts, and it is recorded in the flag instead of the text.
    if (byte_at(0) == 'L') {
      skip(1);
      t.long_number = true;
    }
    return t;
  }

  // `prefix` is the length of the leading mark. Digits are optional, so a bare ? is a placeholder
  // too.
  Step placeholder(size_t prefix) {
    size_t begin = pos_;
    skip(prefix);
    while (digit(byte_at(0))) skip(1);
    return make(TokenKind::Placeholder, std::string(sql_.substr(begin, pos_ - begin)));
  }

  static bool tag_char(char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }

  Step dollar() {
    Location start = loc_;
    size_t begin = pos_;
    // Settled before a tag is looked for, so $1$ starts with Placeholder $1 and a tag never begins
    // with a digit.
    if (digit(byte_at(1))) return placeholder(1);
    skip(1);
    size_t tag_begin = pos_;
    while (tag_char(byte_at(0))) skip(1);
    std::string tag(sql_.substr(tag_begin, pos_ - tag_begin));
    // With no second dollar sign this was no opening delimiter, so what was read is a named
    // placeholder such as $name, or a lone $.
    if (byte_at(0) != '$') {
      return make(TokenKind::Placeholder, std::string(sql_.substr(begin, pos_ - begin)));
    }
    skip(1);
    // Only the same tag closes the string, so other dollar signs may appear inside: $a$x$b$y$a$
    // has the content x$b$y. An empty tag gives $$.
    std::string closing = "$" + tag + "$";
    size_t end = sql_.find(closing, pos_);
    if (end == std::string_view::npos) {
      return std::unexpected(ParserError::tokenizer("Unterminated dollar-quoted string", start));
    }
    std::string text(sql_.substr(pos_, end - pos_));
    // Walks over the content and closing delimiter character by character instead of jumping to
    // the end, which keeps the line and column right and checks the UTF-8.
    while (pos_ < end + closing.size()) {
      size_t length = 0;
      QUARN_ASSIGN_OR_RETURN(char32_t c, current(&length));
      (void)c;
      advance(length);
    }
    Token t = make(TokenKind::DollarQuotedString, std::move(text));
    t.tag = std::move(tag);
    return t;
  }

  // Stops before the newline, which `next_token` then skips as whitespace and counts as a line.
  // Bytes are skipped undecoded; the column they run up is reset by that newline.
  Step line_comment() {
    while (pos_ < sql_.size() && sql_[pos_] != '\n') skip(1);
    return std::optional<Token>();
  }

  Step block_comment() {
    Location start = loc_;
    skip(2);
    size_t depth = 1;
    while (depth > 0) {
      if (pos_ >= sql_.size()) {
        // Points at the outermost opening mark, whatever the depth reached.
        return std::unexpected(
            ParserError::tokenizer("Unexpected EOF while in a multi-line comment", start));
      }
      if (byte_at(0) == '/' && byte_at(1) == '*') {
        skip(2);
        ++depth;
      } else if (byte_at(0) == '*' && byte_at(1) == '/') {
        skip(2);
        --depth;
      } else {
        size_t length = 0;
        QUARN_ASSIGN_OR_RETURN(char32_t c, current(&length));
        (void)c;
        advance(length);
      }
    }
    return std::optional<Token>();
  }

  const Dialect& dialect_;
  // A view, not a copy: the text must outlive the run. The tokens hold their own strings and do
  // not refer to it.
  std::string_view sql_;
  size_t pos_ = 0;
  // Lines and columns count from 1, while `pos_` is a byte offset from 0.
  Location loc_{1, 1};
};

}  // namespace

ParseResult<std::vector<TokenWithSpan>> tokenize(const Dialect& dialect, std::string_view sql) {
  // Each call has its own `Tokenizer`, so calls share no position.
  return Tokenizer(dialect, sql).run();
}

}  // namespace query
