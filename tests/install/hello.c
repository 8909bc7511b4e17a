/* A program built against an installed vexa: it opens the library, puts a
 * string into a message, reads it back and prints it. */
#include <stdio.h>
#include <string.h>
#include <vexa.h>
#include <vexa_internal.h>

int main(void) {
  vexaStatus status = vexa_Open();
  if (status != VEXA_SUCCESS) {
    fprintf(stderr, "vexa_Open: %s\n", vexaStatus_GetText(status));
    return 1;
  }
  vexaMsg message = NULL;
  const char* text = NULL;
  status = vexaMsg_Create(&message);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "DATA", "hello", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_GetStringEx(message, "DATA", &text, 0);
  if (status == VEXA_SUCCESS)
    printf("vexa %s: DATA=%s\n", vexa_Version(), text);
  else
    fprintf(stderr, "message: %s\n", vexaStatus_GetText(status));
  const int good = status == VEXA_SUCCESS && strcmp(text, "hello") == 0;
  if (message != NULL) vexaMsg_Destroy(message);
  vexa_Close();
  return good ? 0 : 1;
}
