/* The exported JOC object renderer (ekyr_renderer_*). */
#ifndef EKYR_RENDERER_H
#define EKYR_RENDERER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

KYR_EXTERN_C_END

#endif /* EKYR_RENDERER_H */
