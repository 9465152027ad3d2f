// The drivers' finders as the registry, the tasks, the façade and the
// receiver-app server see them: one object per process, each family's section
// forwarding to that family's finder. Installed by whoever starts the library
// for real (the tools and the app), before the service manager's start.
#pragma once

namespace kst {

// Installs the finders behind KSTNTVFinders and WSServer's look-ups.
void installDriverFinders();

}  // namespace kst
