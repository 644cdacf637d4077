/* Exported C interface of libkyr_core.
 *
 * Every exported function is prefixed kyr_ (conversion library) or ekyr_
 * (lower-level renderers).  Records passed across this boundary begin with
 * their own size in bytes; sizes and offsets are pinned by static_asserts in
 * the headers that declare them.  This umbrella header pulls in every area
 * of the interface. */
#ifndef KYR_CORE_H
#define KYR_CORE_H

#include "ekyr_binaural.h"          /* compiled-HRTF binaural renderer */
#include "ekyr_binaural_renderer.h" /* second binaural renderer */
#include "ekyr_renderer.h"          /* JOC object renderer */
#include "ekyr_speaker.h"           /* speaker layouts and panner */
#include "kyr_base.h"               /* result codes, version and error functions */
#include "kyr_inspect.h"            /* JOC frame parameters and inspection functions */
#include "kyr_stream.h"             /* push/pull streams */
#include "kyr_task.h"               /* conversion task records and functions */

#endif /* KYR_CORE_H */
