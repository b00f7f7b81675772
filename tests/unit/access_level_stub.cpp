// The entry module owns the access flag; the unit tests link the other
// modules without it.
int restricted_user = 1;
