// The library is compiled in three flavours from the same sources: the client
// flavour (libvexa.so and the programs that link it), the daemon flavour
// (inside the daemon programs) and the in-process flavour (the daemon running
// inside an application). Code that differs asks kFlavour; the compiler drops
// the branches of the other flavours.
#pragma once

namespace vexa {

enum class Flavour { kClient, kDaemon, kInProcess };

#if defined(VEXA_FLAVOUR_DAEMON)
inline constexpr Flavour kFlavour = Flavour::kDaemon;
#elif defined(VEXA_FLAVOUR_INPROCESS)
inline constexpr Flavour kFlavour = Flavour::kInProcess;
#else
inline constexpr Flavour kFlavour = Flavour::kClient;
#endif

// The daemon and in-process flavours both run a daemon engine in the process.
inline constexpr bool kHasDaemonEngine = kFlavour != Flavour::kClient;

}  // namespace vexa
