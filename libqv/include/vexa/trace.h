/* vexa/trace.h: API tracing. A line is written through the error log for
 * the public calls and message movements of chosen library areas
 * ("modules"), optionally only for messages whose send subjects match given
 * patterns. Library open switches it on from "_QV_TRACING_MODULES" and
 * "_QV_TRACING_FILE". The switch and the module table are exported so that
 * the libraries built on this one trace through the same mechanism.
 *
 *  - Callers test the switch and the module's flag before formatting
 *    anything: VEXA_TRACE and VEXA_TRACE_MESSAGE do so before a single
 *    argument is evaluated, so tracing costs one load and a branch when off.
 *  - The switch and the flags change only under the trace lock; they are
 *    read without it. Filters are read and changed under the trace lock.
 *  - Lines of different threads never interleave (the trace lock, then the
 *    log lock). Included by vexa_internal.h. */
#ifndef VEXA_TRACE_H
#define VEXA_TRACE_H

#include "../vexa.h"
#include "sublist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers: indexes into _vexaTraceItemTab. */
enum {
  VEXA_TRACE_DQ = 0,         /* distributed queues */
  VEXA_TRACE_DQ_DETAIL = 1,  /* distributed queues, detail */
  VEXA_TRACE_ADV = 2,        /* advisories */
  VEXA_TRACE_RECV = 3,       /* messages posted to or added to a listener's queue */
  VEXA_TRACE_VEXA = 4,       /* library open, close, version */
  VEXA_TRACE_EVENTS = 5,     /* event calls */
  VEXA_TRACE_MSG = 6,        /* message calls */
  VEXA_TRACE_MSG_DETAIL = 7, /* message calls, detail */
  VEXA_TRACE_QUEUE = 8,      /* queue calls */
  VEXA_TRACE_QGROUP = 9,     /* queue-group calls */
  VEXA_TRACE_TPORT = 10,     /* transport calls */
  VEXA_TRACE_DISP = 11,      /* dispatch and dispatcher calls */
  VEXA_TRACE_CM = 12,        /* certified messaging */
  VEXA_TRACE_FT = 13,        /* fault tolerance */
  VEXA_TRACE_MODULES = 14    /* the number of modules */
};

/* One module: its name (the tag of its lines), whether it is on, and its
 * subject filter (patterns, each stored with its text as the item), or
 * none. */
typedef struct vexaTraceItem {
  const char* name;
  int32_t on;
  vexaSublist* filter;
} vexaTraceItem;

/* 0 until tracing starts; every trace call tests it first. */
VEXA_API extern int32_t _vexaTraceEnabled;
VEXA_API extern vexaTraceItem _vexaTraceItemTab[VEXA_TRACE_MODULES];

/* Starts tracing. modules: items separated by ",", each a module name, or a
 * module name, "=" and a subject pattern; an item selects the first module
 * whose name begins with it ("Q" selects QUEUE). file: "stderr"/"STDERR",
 * "stdout"/"STDOUT", or a file opened for appending, which also becomes the
 * error log's stream; none or empty keeps the log's stream. The banner is
 * written as a line. 0, also for a missing or empty list (tracing stays
 * off); 3 for an empty item or a file that cannot be opened, 35 for an item
 * that names no module, 20 for a pattern that is not a subject, 19. The
 * items before a failing one stay on; tracing stays off. */
VEXA_API vexaStatus _vexaTrace_Init(const char* modules, const char* file, const char* banner);
/* Writes a line tagged with the module's name when tracing and the module
 * are on; nothing for a number of 14 or more. */
VEXA_API void _vexaTrace_Print(uint32_t module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Writes "text: (subject) message" with the caller's formatted text, the
 * message's send subject (or its "sub" field) and its text form, when the
 * module is on and its filter (if any) matches the subject. The subject
 * and the message text are written as data, never read as a format. 0 also
 * when nothing is written; 42 for an invalid message, 20 when it has no
 * subject, or a conversion failure. */
VEXA_API vexaStatus _vexaTrace_PrintMsg(uint32_t module, vexaMsg message, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#if defined(__GNUC__)
#define VEXA_TRACE_LOAD_(value) __atomic_load_n(&(value), __ATOMIC_RELAXED)
#else
#define VEXA_TRACE_LOAD_(value) (value)
#endif

/* Non-zero when the module's lines are written. */
#define VEXA_TRACE_IS_ON(module)                                                               \
  (VEXA_TRACE_LOAD_(_vexaTraceEnabled) && (uint32_t)(module) < (uint32_t)VEXA_TRACE_MODULES && \
   VEXA_TRACE_LOAD_(_vexaTraceItemTab[(uint32_t)(module)].on))

/* A call line: VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_Create(%u)", id). */
#define VEXA_TRACE(module, ...)                                            \
  do {                                                                     \
    if (VEXA_TRACE_IS_ON(module)) _vexaTrace_Print((module), __VA_ARGS__); \
  } while (0)

/* A message line; its status is dropped. */
#define VEXA_TRACE_MESSAGE(module, message, ...)                                               \
  do {                                                                                         \
    if (VEXA_TRACE_IS_ON(module)) (void)_vexaTrace_PrintMsg((module), (message), __VA_ARGS__); \
  } while (0)

/* A text argument of a trace line: "<NULL>" for none. */
#define VEXA_TRACE_TEXT(text) ((text) != NULL ? (text) : "<NULL>")

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRACE_H */
