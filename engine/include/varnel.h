#ifndef VARNEL_H
#define VARNEL_H
#endif
