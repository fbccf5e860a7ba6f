// trace: the debug trace line "debug: %s: %d: %s: " (source unit, line,
// function) followed by free text, on standard error and, once a program has
// called gw_trace_to_syslog, in the system log.
#pragma once

#if defined(__GNUC__)
#define GW_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define GW_PRINTF(a, b)
#endif

// The unit defaults to the source file name; a file may define GW_TRACE_UNIT first.
#ifndef GW_TRACE_UNIT
#define GW_TRACE_UNIT __FILE__
#endif

#define GW_TRACE(...) gw_trace(GW_TRACE_UNIT, __LINE__, __func__, __VA_ARGS__)

void gw_trace(const char *unit, int line, const char *func, const char *fmt, ...) GW_PRINTF(4, 5);

// Also send traces to syslog (LOG_DEBUG) after openlog(3). Off by default.
void gw_trace_to_syslog(bool on);

// Silence standard error traces (tests, benchmarks). On by default.
void gw_trace_to_stderr(bool on);
