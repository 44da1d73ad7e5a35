/* Linked against a Windows zip's import library: loads QM900.dll and prints
 * QM_GetDLLVersion(), qm_version() and one qm_strerror() text. On x86 it
 * calls the __stdcall names (_qm_strerror@4), which only the right import
 * library resolves. */
#include <stdio.h>

#include <qm900.h>
#include <qm900_reader.h>

int main(void) {
  printf("%d %s (%s)\n", (int)QM_GetDLLVersion(), qm_version(), qm_strerror(QM_E_NO_DEVICE));
  return 0;
}
