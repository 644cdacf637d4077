#include "binaural/feedback_gain.h"

#include <algorithm>
#include <cmath>

namespace ekyr {

namespace {

constexpr int kLines = 4;

// The largest eigenvalue of the symmetric 4 x 4 matrix `a` (destroyed), by
// cyclic Jacobi rotations.
double largest_eigenvalue(double a[kLines][kLines]) {
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0;
        double diagonal = 0.0;
        for (int p = 0; p < kLines; ++p) {
            diagonal += a[p][p] * a[p][p];
            for (int q = p + 1; q < kLines; ++q) off += a[p][q] * a[p][q];
        }
        if (!(off > 1e-34 * diagonal)) break;
        for (int p = 0; p + 1 < kLines; ++p) {
            for (int q = p + 1; q < kLines; ++q) {
                if (a[p][q] == 0.0) continue;
                // The rotation that zeroes a[p][q].
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (int k = 0; k < kLines; ++k) {
                    const double kp = a[k][p];
                    const double kq = a[k][q];
                    a[k][p] = c * kp - s * kq;
                    a[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < kLines; ++k) {
                    const double pk = a[p][k];
                    const double qk = a[q][k];
                    a[p][k] = c * pk - s * qk;
                    a[q][k] = s * pk + c * qk;
                }
            }
        }
    }
    double largest = a[0][0];
    for (int p = 1; p < kLines; ++p) largest = std::max(largest, a[p][p]);
    return largest;
}

}  // namespace

// The square of the largest singular value of diag(g) M is the largest
// eigenvalue of M^T diag(|g|^2) M.  An entry of it beyond the double range
// comes with a diagonal entry (a sum of squares, at most that eigenvalue)
// beyond it too.
bool feedback_loop_contracts(const double line_power[4], const double matrix[16], double tolerance) {
    double s[kLines][kLines];
    for (int a = 0; a < kLines; ++a) {
        for (int b = 0; b < kLines; ++b) {
            double sum = 0.0;
            for (int k = 0; k < kLines; ++k) sum += matrix[k * kLines + a] * line_power[k] * matrix[k * kLines + b];
            if (!std::isfinite(sum)) return false;
            s[a][b] = sum;
        }
    }
    return largest_eigenvalue(s) <= 1.0 + tolerance;
}

}  // namespace ekyr
