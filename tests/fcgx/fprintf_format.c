/* An application's call of FCGX_FPrintF, compiled with -Wall -Werror=format: with
 * FPRINTF_WRONG_ARGUMENT defined, a text goes where the format asks for a number, and the
 * compilation must fail; without it, it must succeed. */
#include "fcgx/fcgiapp.h"

void answer(FCGX_Request *request, int thread) {
#ifdef FPRINTF_WRONG_ARGUMENT
  FCGX_FPrintF(request->out, "thread %d\n", "one");
#else
  FCGX_FPrintF(request->out, "thread %d of %s\n", thread, "many");
#endif
}
