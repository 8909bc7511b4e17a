// Field lookups and changes shared by the message units: the generic calls,
// the typed calls and the envelope.
#pragma once

#include "msg_internal.h"

namespace vexa::msg {

// The field that the lookup rules find: by id first, then the first field
// of that name (or the first nameless one). 35 when none, 37 when the field
// found by name carries another id.
vexaStatus findField(vexaMsgObject* message, const char* name, uint16_t id, uint32_t& found);
// The instance-th (from 1) field of that name.
vexaStatus findInstance(vexaMsgObject* message, const char* name, uint32_t instance,
                        uint32_t& found);
// Removes field i; the index stays valid only when it was the last field.
vexaStatus removeField(vexaMsgObject* message, uint32_t i);
vexaStatus addField(vexaMsgObject* message, vexaMsgField field);
vexaStatus updateField(vexaMsgObject* message, vexaMsgField field);
vexaStatus getField(vexaMsgObject* message, const char* name, uint16_t id, vexaMsgField& field,
                    bool withName);
// The binary subject of the first field of that name when it is a valid
// Subject, or none.
const void* findSubjectField(vexaMsgObject* message, const char* name);

}  // namespace vexa::msg
