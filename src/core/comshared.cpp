/*
 * ClientState's defaulted constructor and destructor, in the file that includes comtcp_link.h,
 * because unique_ptr<ServerLink> needs ServerLink complete to destroy it.
 */
#include "core/comshared.h"

#include "core/comtcp_link.h"

ClientState::ClientState() = default;
ClientState::~ClientState() = default;
