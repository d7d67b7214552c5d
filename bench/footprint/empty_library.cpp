// A shared library with nothing in it: the cost of loading any library at all.
