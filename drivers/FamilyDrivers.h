// The TV families' drivers as whoever starts the library for real (the tools
// and the app) installs them, before the service manager's start; the library
// itself knows only KSTNFamilyDrivers.
#pragma once

#include <memory>

namespace kst {

class RokuFinder;
class FireTVFinder;
class SAMSUNGWSFinder;

// The finders the drivers use (tests bring their own); a null one: the process's.
struct FamilyFinders {
  std::shared_ptr<SAMSUNGWSFinder> samsung = nullptr;
  std::shared_ptr<RokuFinder> roku = nullptr;
  std::shared_ptr<FireTVFinder> fireTV = nullptr;
};

// Installs one driver per family folder.
void installFamilyDrivers(const FamilyFinders& finders = {});
// Takes the drivers installFamilyDrivers installed out again.
void removeFamilyDrivers();
// The process's drivers, and the finders' ties to each other: the relay's
// hand-offs and the receiver-app server's look-ups.
void installDrivers();

}  // namespace kst
