/* Speaker layouts and the exported speaker panner. */
#ifndef EKYR_SPEAKER_H
#define EKYR_SPEAKER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

KYR_EXTERN_C_END

#endif /* EKYR_SPEAKER_H */
