/* A small host program: grows into the quickstart of running Cypher. */
#include <stdio.h>

#include "dalq.h"

int main(void) {
  dalq_string_free(NULL);
  printf("dalq quickstart\n");
  return 0;
}
