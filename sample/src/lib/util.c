/* Holds the single word "library", with no declaration or function. */
library
