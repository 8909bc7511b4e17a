// Placeholder bodies of the sender switch until it is built: no daemon
// holds or awaits GO messages yet.
#include "qvdm_go.h"

#include "qvdm_internal.h"

namespace vexa::qvd {

void qvdmBuildOutGoList(uint16_t) {}
void startBufferingPort(uint16_t) {}
void flushAllBuffers() {}
int qvdmStartMove(vexaMsg) { return kStateMoveSenderDone; }
void qvdmOnGoMessage(vexaMsg) {}
void qvdmMoveSenderDone() {}

}  // namespace vexa::qvd
