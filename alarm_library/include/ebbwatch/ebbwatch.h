/* Ebbwatch: the public C interface of the low-memory alarm library. */
#ifndef EBBWATCH_EBBWATCH_H
#define EBBWATCH_EBBWATCH_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* EBBWATCH_BUILDING_SHARED is set while the library itself is compiled, EBBWATCH_USING_SHARED by
   hosts that link against it; a host that loads the library at run time needs neither. */
#if defined(_WIN32)
#if defined(EBBWATCH_BUILDING_SHARED)
#define EBBWATCH_API __declspec(dllexport)
#elif defined(EBBWATCH_USING_SHARED)
#define EBBWATCH_API __declspec(dllimport)
#else
#define EBBWATCH_API
#endif
#elif defined(__GNUC__)
#define EBBWATCH_API __attribute__((visibility("default")))
#else
#define EBBWATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the library's worker thread, about every 10 ms for as long as available physical
   memory is at or below (installed / 100) * 10 bytes. It must let no exception escape and must
   not call terminate_ebbwatch. */
typedef void (*Alarm_Function)(void);

/* Starts the process's one watch. Returns 0 on success (also when a watch is already running,
   which is then left as it is) and 1 on failure, after writing one line to standard output. */
EBBWATCH_API int32_t entrance(void);

/* Registers the alarm function, replacing any earlier one from the worker's next poll on; a null
   function stops the memory test. Returns false, storing nothing, when no watch is running. */
EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function alarm_function);

/* Stops the watch and waits until its loop has ended, including an alarm-function call in
   progress, then destroys it. Returns false when no watch is running. Call it from one thread at
   a time, never from inside the alarm function. */
EBBWATCH_API bool terminate_ebbwatch(void);

#ifdef __cplusplus
}
#endif

#endif /* EBBWATCH_EBBWATCH_H */
