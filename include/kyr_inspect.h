/* JOC frame parameters and the E-AC-3/JOC inspection functions. */
#ifndef KYR_INSPECT_H
#define KYR_INSPECT_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

KYR_EXTERN_C_END

#endif /* KYR_INSPECT_H */
