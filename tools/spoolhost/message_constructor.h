// The test spooler's message constructor (see message_constructor of
// pipekit/bus_plugin.h): the messages a plug-in makes through it are those
// the spooler stand-in delivers; tests and benchmarks that drive a plug-in
// themselves hand it the same one.
#ifndef KOX_TOOLS_SPOOLHOST_MESSAGE_CONSTRUCTOR_H_
#define KOX_TOOLS_SPOOLHOST_MESSAGE_CONSTRUCTOR_H_

#include <string>

#include "kox/pds.h"

namespace kox::spoolhost {

// The host's message constructor (see message_constructor): "subject",
// "prid" when given, "origin" (the source's, else the host's), the time
// "koxts", and a copy of udata (else an empty PDS) as "udata".
PDS* MakeMessage(PDS* source, PDS* udata, const char* prid,
                 const char* subject);
// Puts a copy of `udata` (an empty PDS when it is null) as "udata" of
// `message`; false when that failed.
bool PutUdata(PDS* message, PDS* udata);
// The origin MakeMessage uses when the source has none.
void SetOrigin(const std::string& origin);

}  // namespace kox::spoolhost

#endif  // KOX_TOOLS_SPOOLHOST_MESSAGE_CONSTRUCTOR_H_
