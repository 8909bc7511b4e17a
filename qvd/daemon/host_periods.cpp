// The host silence and status periods, read once from the environment.
#include "host_periods.h"

#include <cstdlib>

namespace vexa::qvd {
namespace {

constexpr double kSilenceSeconds = 300.0;
constexpr double kStatusSeconds = 90.0;

struct Periods {
  double status = kStatusSeconds;
  double silence = kSilenceSeconds;
};

// Both numbers must parse before either is applied: "30,100" gives 30 and 100, while "30" or
// "30,x" leaves both defaults.
Periods readPeriods() {
  Periods periods;
  const char* text = std::getenv("VEXA_TEST_HOST_PERIODS");
  if (text == nullptr) return periods;
  char* end = nullptr;
  double status = std::strtod(text, &end);
  if (end == text || *end != ',') return periods;
  const char* rest = end + 1;
  double silence = std::strtod(rest, &end);
  if (end == rest || *end != '\0') return periods;
  // Each value is range-checked by itself and can only shorten its period: "100,200" keeps status
  // at 90 but sets silence to 200.
  if (status > 0 && status <= kStatusSeconds) periods.status = status;
  if (silence > 0 && silence <= kSilenceSeconds) periods.silence = silence;
  return periods;
}

const Periods& periods() {
  // The environment is read at the first call; later changes to it have no effect.
  static const Periods read = readPeriods();
  return read;
}

}  // namespace

double hostSilenceSeconds() { return periods().silence; }
double hostStatusSeconds() { return periods().status; }

}  // namespace vexa::qvd
