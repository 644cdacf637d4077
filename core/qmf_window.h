// Prototype window of the 64-band complex QMF bank of the object renderer.
#pragma once

namespace ekyr::tables {

// Synthesis prototype window: 640 single-precision values widened to double.
extern const double kQmf5Window[640];

// Analysis window: kQmf5Window reversed (element n is kQmf5Window[639 - n]).
extern const double* const kAnalysisWindow;

}  // namespace ekyr::tables
