// web_fill_store DIR: fills a report store in DIR for the browser test and
// prints what it holds as JSON.
#include <cstdio>
#include <iostream>

#include "web_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: web_fill_store DIR\n");
    return 2;
  }
  tessadon_test::FilledStore filled;
  std::string error;
  if (!tessadon_test::FillWebStore(argv[1], &filled, &error)) {
    std::fprintf(stderr, "web_fill_store: %s\n", error.c_str());
    return 1;
  }
  std::cout << tessadon_test::FilledStoreJson(filled) << std::endl;
  return 0;
}
