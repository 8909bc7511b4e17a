/* vexa/sublist.h: the subject tree. It stores items (opaque pointers that
 * stay the caller's) under binary subjects that may hold the wildcards "*"
 * and ">", and answers which items are stored under the patterns that match
 * a subject. Transports keep their listeners in one, the daemon the
 * subject interest of its networks and client sessions.
 *
 * Not locked: the owner serialises every call on one sublist. The array
 * that Get, GetNarrow and All return belongs to the sublist and is
 * overwritten by the next of those calls and freed by Destroy; the array
 * that GetLiteral returns is the node's own and changes with every insert or
 * remove under that subject. Copy the items before the lock is released.
 * Distinct sublists are independent; a shared pool set is safe because the
 * pools lock themselves. Subjects are checked: a malformed one is refused
 * (0 or none) like one that is absent. Included by vexa_internal.h. */
#ifndef VEXA_SUBLIST_H
#define VEXA_SUBLIST_H

#include "../vexa.h"
#include "dpa.h"
#include "pool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaSublist vexaSublist;
/* One element of a stored pattern; the node of a whole subject holds its
 * items. */
typedef struct vexaSublistNode vexaSublistNode;
/* Eight chunk pools for levels, nodes, element texts, children maps and
 * item arrays, shareable by many sublists. */
typedef struct vexaSublistPoolSet vexaSublistPoolSet;

/* Called for every subject that holds items, with the subject (valid during
 * the call), the node's own item array and the closure. A non-null result
 * is an item that the enumeration removes from that subject. The callback
 * must not otherwise change the sublist. */
typedef void* (*vexaSublistCallback)(const void* subject, vexaDpa* items, void* closure);

/* A sublist whose pieces come from the heap, or none. */
VEXA_API vexaSublist* _vexaSublist_Create(void);
/* A sublist with a pool set of its own, or none. */
VEXA_API vexaSublist* _vexaSublist_CreatePooled(void);
/* A pool set, or none when any pool cannot be made. It outlives the
 * sublists that use it. */
VEXA_API vexaSublistPoolSet* _vexaSublist_CreatePoolSet(void);
/* A sublist using the given pool set (which stays the caller's), or none. */
VEXA_API vexaSublist* _vexaSublist_CreateWithPools(vexaSublistPoolSet* pools);
VEXA_API void _vexaSublist_DestroyPoolSet(vexaSublistPoolSet* pools);
/* Frees the tree, the result array and an own pool set (not the items);
 * returns none. */
VEXA_API vexaSublist* _vexaSublist_Destroy(vexaSublist* list);

/* Stores the item (not none) under the subject (at least one element): 1,
 * or 0 on failure. The same item may be stored twice and is then returned
 * twice. */
VEXA_API int _vexaSublist_Insert(vexaSublist* list, const void* subject, void* item);
/* As Insert; on success the subject's node is handed out (node may be
 * none). */
VEXA_API int _vexaSublist_InsertEx(vexaSublist* list, const void* subject, void* item,
                                   vexaSublistNode** node);
/* The number of items at the node (0 for none). */
VEXA_API int32_t _vexaSublist_NodeCount(const vexaSublistNode* node);
/* Rebuilds the node's whole subject in the buffer (which must stay larger
 * than the subject): 1, or 0 when it does not fit. */
VEXA_API int _vexaSublist_NodeSubject(const vexaSublistNode* node, void* subject, int32_t size);

/* Removes one occurrence of the item from exactly this pattern (wildcards
 * compared as text), or with a none item all items of the pattern; the
 * number of items removed. Nodes left empty are pruned. */
VEXA_API int32_t _vexaSublist_Remove(vexaSublist* list, const void* subject, void* item);
/* As Remove; left (may be none) receives the number of items still stored
 * under the subject. */
VEXA_API int32_t _vexaSublist_RemoveEx(vexaSublist* list, const void* subject, void* item,
                                       int32_t* left);

/* The items of every pattern that can match the subject (which may hold
 * wildcards: then of every pattern that shares a subject with it), once
 * per pattern; none when there is none. For a literal subject, level by
 * level from the top: the ">" items, what matches through "*", what
 * matches through the literal element; at the last element the literal
 * node's items before the "*" node's. */
VEXA_API vexaDpa* _vexaSublist_Get(vexaSublist* list, const void* subject);
/* The items of every pattern that covers the subject (matches every
 * subject it stands for), or none. */
VEXA_API vexaDpa* _vexaSublist_GetNarrow(vexaSublist* list, const void* subject);
/* The node's own item array of exactly this subject (wildcards compared as
 * text), or none. */
VEXA_API vexaDpa* _vexaSublist_GetLiteral(vexaSublist* list, const void* subject);
/* Every stored item, or none when the sublist is empty. */
VEXA_API vexaDpa* _vexaSublist_All(vexaSublist* list);
/* The number of items stored. */
VEXA_API int32_t _vexaSublist_Count(const vexaSublist* list);
/* Calls the callback for every subject that holds items, and prunes empty
 * nodes on the way; 0. */
VEXA_API int _vexaSublist_Enumerate(vexaSublist* list, vexaSublistCallback callback, void* closure);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SUBLIST_H */
