/*
 * Implements RosellaBank with one adapter template that forwards each call unchanged to a wrapped
 * bank, so history, input checks and output sizing are the wrapped bank's own. create picks the
 * wrapped type by kind, and rosella_bank_latency reports the matching delay.
 */
#include "hrtf/rosella_bank.h"

#include "hrtf/kernel_tables.h"
#include "hrtf/public_filterbank.h"
#include "hrtf/rosella_filterbank.h"

namespace kyr::hrtf {

namespace {

using cd = std::complex<double>;

// Forwards every operation to a filterbank of type Bank.
template <class Bank>
class BankAdapter final : public RosellaBank {
public:
    // Arguments go straight to Bank's constructor: (kernels, channels) for PublicBank, channels
    // alone for CapturedBank.
    template <class... Args>
    explicit BankAdapter(Args&&... args) : bank_(std::forward<Args>(args)...) {}

    void reset() override { bank_.reset(); }
    void analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<cd>& out) override {
        bank_.analyze_qmf(in, slots, out);
    }
    void analyze_hybrid(std::span<const cd> qmf, std::size_t slots, std::vector<cd>& out) override {
        bank_.analyze_hybrid(qmf, slots, out);
    }
    void synthesize_hybrid(std::span<const cd> hybrid, std::size_t slots, std::vector<cd>& out) override {
        bank_.synthesize_hybrid(hybrid, slots, out);
    }
    void synthesize_qmf(std::span<const cd> qmf, std::size_t slots, std::vector<double>& out) override {
        bank_.synthesize_qmf(qmf, slots, out);
    }

private:
    Bank bank_;
};

using PublicBank = BankAdapter<PublicFilterbank>;
using CapturedBank = BankAdapter<RosellaFilterbank>;

}  // namespace

std::unique_ptr<RosellaBank> RosellaBank::create(RosellaBankKind kind, std::size_t channels) {
    // Only the captured value selects the captured bank; any other value, even one outside the
    // enum, falls through to the public bank, as the latency function does.
    if (kind == RosellaBankKind::captured) return std::make_unique<CapturedBank>(channels);
    return std::make_unique<PublicBank>(builtin_kernels(), channels);
}

uint32_t rosella_bank_latency(RosellaBankKind kind) {
    // 961 = 577 samples from the public QMF pair + 384 (6 slots x 64) from its hybrid stage's
    // delay of bands 3..63.
    return kind == RosellaBankKind::captured ? 448 : 961;
}

}  // namespace kyr::hrtf
