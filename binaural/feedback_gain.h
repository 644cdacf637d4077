// Whether a four-line feedback network can amplify what circulates in it.
// A network that writes into each line k its gain g_k times a mix of the
// lines it reads, row k of the matrix M (line k's new value g_k sum_m
// M[k][m] u_m), has the loop diag(g) M.  When its largest singular value is
// at most 1, no signal in the lines grows, whatever their delays; above 1 a
// signal may grow from round to round without end.  Both binaural rooms
// refuse such a network before anything is rendered.
#pragma once

namespace ekyr {

// Rounding allowed above a lossless network's 1 (the square of the largest
// singular value): of values given as doubles, and of values stored as
// floats, whose lossless matrix (a rotation rounded to 24 bits) and unit
// gains come out a few float steps above 1.  A network that grows by 1e-6
// a round grows by less than 1 % over the 4096 rounds of a room impulse.
inline constexpr double kDoubleLosslessTolerance = 1e-12;
inline constexpr double kFloatLosslessTolerance = 1e-6;

// The squared magnitudes |g_k|^2 of the four line gains and M, row-major
// (M[k][m] at 4 k + m): whether the largest singular value of diag(g) M is
// at most 1 (its square within `tolerance` of 1, the rounding of a lossless
// network's 1).  False when a value is not a number.
bool feedback_loop_contracts(const double line_power[4], const double matrix[16],
                             double tolerance = kDoubleLosslessTolerance);

}  // namespace ekyr
