/*
 * Converts OAMD trim metadata into speaker controls and supplies the position math that explicit
 * trims use. parameters_from_oamd starts from blank controls, where only the size and version are
 * set. It copies the warp mode and the bypass flags, then picks trim mode 0, 1 or 2 from the
 * global trim mode; under global mode 2 the choice comes from the configuration that
 * trim_config_index selects. Only trim mode 2 carries levels and balances. front_back_balance and
 * apply_balance remap an object's depth, and explicit_position_gain turns the three levels into a
 * linear gain at a position.
 */
#include "speaker/speaker_trim.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kyr::speaker {

namespace {

Status trim_failure(kyr_error code, const std::string& message) {
    return Status::fail(code, "render", message);
}

bool balance_ok(double b) {
    return std::isfinite(b) && b >= -1.0 && b <= 1.0;
}

ekyr_speaker_controls blank_controls() {
    ekyr_speaker_controls c{};
    c.struct_size = kControlsSize;
    c.struct_version = kControlsVersion;
    return c;
}

}  // namespace

ekyr_speaker_controls default_controls() {
    ekyr_speaker_controls c = blank_controls();
    c.trim_mode = 1;
    return c;
}

int32_t trim_config_index(const LayoutInfo& layout) {
    // Example: 4 surrounds and 2 heights give s = 2 and h = 1, so the index is 5.
    const int32_t s = layout.surround_count == 0 ? 0 : (layout.surround_count <= 3 ? 1 : 2);
    const int32_t h = layout.height_count == 0 ? 0 : (layout.height_count == 2 ? 1 : 2);
    return s + 3 * h;
}

Status parameters_from_oamd(const kyr::oamd::OamdTrim* trim, const LayoutInfo& layout, ekyr_speaker_controls* out) {
    if (out == nullptr) return trim_failure(KYR_ERR_INVALID_ARGUMENT, "null speaker controls");
    ekyr_speaker_controls c = blank_controls();
    if (trim == nullptr) {
        c.trim_mode = layout.trims_apply ? 0u : 1u;
        *out = c;
        return Status{};
    }
    // The warp mode is checked before anything is written, so *out keeps its old value on this
    // failure.
    if (trim->warp_mode > 3) {
        return trim_failure(KYR_ERR_INVALID_ARGUMENT, "speaker: invalid warp mode " + std::to_string(trim->warp_mode));
    }
    c.warp_mode = trim->warp_mode;
    std::copy(std::begin(trim->bypass), std::end(trim->bypass), std::begin(c.bypass));
    // Layouts that do not take trims still get the warp mode and bypass flags, but always trim
    // mode 1, whatever the global trim mode says.
    if (!layout.trims_apply) {
        c.trim_mode = 1;
        *out = c;
        return Status{};
    }
    switch (trim->global_trim_mode) {
        case 0: c.trim_mode = 0; break;
        case 1: c.trim_mode = 1; break;
        case 2: {
            const kyr::oamd::TrimConfig& cfg = trim->configs[trim_config_index(layout)];
            // Configuration kinds 0 and 1 give trim mode 0, kind 2 gives mode 1, and any higher
            // kind gives explicit levels (mode 2).
            if (cfg.kind < 2) {
                c.trim_mode = 0;
            } else if (cfg.kind == 2) {
                c.trim_mode = 1;
            } else {
                if (!std::isfinite(cfg.centre_db) || !std::isfinite(cfg.surround_db) || !std::isfinite(cfg.height_db)) {
                    return trim_failure(KYR_ERR_INVALID_ARGUMENT, "speaker: trim levels must be finite");
                }
                if (!balance_ok(cfg.balance_listener) || !balance_ok(cfg.balance_overhead)) {
                    return trim_failure(KYR_ERR_INVALID_ARGUMENT, "speaker: balance must be finite and in [-1,1]");
                }
                c.trim_mode = 2;
                c.trim_db[0] = cfg.centre_db;
                // Positive surround and height trims are clamped to 0 dB; the centre trim is kept
                // as given.
                c.trim_db[1] = std::min(0.0, cfg.surround_db);
                c.trim_db[2] = std::min(0.0, cfg.height_db);
                c.balance_listener = cfg.balance_listener;
                c.balance_overhead = cfg.balance_overhead;
            }
            break;
        }
        // Global trim modes above 2 are refused as not supported, and *out is left untouched.
        default:
            return trim_failure(KYR_ERR_NOT_SUPPORTED, "speaker: trim_mode_not_implemented: OAMD global trim mode " +
                                                           std::to_string(trim->global_trim_mode) + " is reserved");
    }
    *out = c;
    return Status{};
}

double front_back_balance(double y, double balance) {
    // |b| x 16 to the nearest integer, halves to even (the default rounding
    // mode), so balances up to 1/32 change nothing.
    const double n = std::nearbyint(std::fabs(balance) * 16.0);
    // Depths at or beyond 0.05 and 0.95 pass through unchanged. Since n is at most 16, d = n / 18
    // stays below 1, so both segments keep increasing. Example: y = 0.5 with balance 0.5 gives n =
    // 8 and d ≈ 0.444, so the result is 0.5 + 0.45 × 0.444 = 0.7.
    if (n == 0.0 || y <= 0.05 || y >= 0.95) return y;
    const double d = n / 18.0;
    if (y < 0.5) return balance > 0.0 ? y * (1.0 + d) - 0.05 * d : y * (1.0 - d) + 0.05 * d;
    return balance > 0.0 ? 0.5 + (y - 0.5) * (1.0 - d) + 0.45 * d : 0.5 + (y - 0.5) * (1.0 + d) - 0.45 * d;
}

double apply_balance(double y, double z, double balance_listener, double balance_overhead) {
    // When both balances are zero, y is returned exactly, without the blend.
    if (balance_listener == 0.0 && balance_overhead == 0.0) return y;
    return (1.0 - z) * front_back_balance(y, balance_listener) + z * front_back_balance(y, balance_overhead);
}

double explicit_position_gain(const ekyr_speaker_controls& controls, double x, double y, double z) {
    // reach measures how far the point lies outside a small box around the front centre. c then
    // fades from 1 inside that box to 0 once the point is 0.1 beyond it. Example: (0.5, 0.1, 0)
    // gives reach 0.05, so c = 0.5.
    const double reach = std::max({std::fabs(x - 0.5) - 0.05, y - 0.05, std::fabs(z) - 0.05});
    const double c = 1.0 - std::min(1.0, std::max(0.0, 10.0 * reach));
    // s rises with depth until y = 0.5 and is scaled by 1 - z. For y = 0.1 and z = 0, s = 0.2.
    const double s = std::min(1.0, std::max(0.0, 2.0 * y)) * (1.0 - z);
    const double db =
        c * controls.trim_db[0] + s * std::min(0.0, controls.trim_db[1]) + z * std::min(0.0, controls.trim_db[2]);
    // The weighted dB values are summed before conversion, so all-zero trims give a gain of
    // exactly 1.
    return std::pow(10.0, db / 20.0);
}

}  // namespace kyr::speaker
