// pg_output: the page output of pagegen and the escaping of outside values
// for HTML text and attributes, script strings and page addresses.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "pagegen.h"

// Writes page text to pg.out, or to standard output while that is null, and escapes values for the
// place they land in. Each escaper returns a new string and has a partner that writes it, while
// pg_put and pg_printf escape nothing themselves. Reports go to standard error and are counted in
// pg.problems, so they stay out of the page.
pg_state pg;

static FILE *out_stream() { return pg.out ? pg.out : stdout; }

void pg_putn(const char *text, size_t len) {
  if (len) fwrite(text, 1, len, out_stream());
}

void pg_put(const char *text) { pg_putn(text, strlen(text)); }

void pg_put(const std::string &text) { pg_putn(text.data(), text.size()); }

void pg_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out_stream(), fmt, ap);
  va_end(ap);
}

std::string pg_html_escaped(const std::string &value) {
  std::string s;
  s.reserve(value.size() + 16);
  // One pass over the input, so the "&" of an added entity is not escaped again.
  for (char c : value) {
    switch (c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&#39;"; break;
      case '\0': break;  // never part of a page
      default: s.push_back(c);
    }
  }
  return s;
}

void pg_html(const std::string &value) { pg_put(pg_html_escaped(value)); }

std::string pg_js_escaped(const std::string &value) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(value.size() + 16);
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Example: "</" becomes "\x3c\x2f", so a value cannot end its script block. Escaping "&" keeps
    // entities from being decoded in an event attribute. Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
        c == '`' || c == '/') {
      s += "\\x";
      s.push_back(hex[c >> 4]);
      s.push_back(hex[c & 15]);
    } else {
      s.push_back(ch);
    }
  }
  return s;
}

void pg_js(const std::string &value) { pg_put(pg_js_escaped(value)); }

std::string pg_url_escaped(const std::string &value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(value.size() + 16);
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The characters of the "*^*" mark are kept, while a real blank becomes "%20".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '*' || c == '^' || c == '[' || c == ']') {
      s.push_back(ch);
    } else {
      s.push_back('%');
      s.push_back(hex[c >> 4]);
      s.push_back(hex[c & 15]);
    }
  }
  return s;
}

void pg_url(const std::string &value) { pg_put(pg_url_escaped(value)); }

void pg_report(const char *fmt, ...) {
  pg.problems++;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 511 characters.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "pagegen: %s\n", text);
}
