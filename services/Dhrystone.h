// The Dhrystone 2.1 synthetic integer benchmark, for comparing processor speed between boards and
// builds. One run at a time: the benchmark's globals are shared by every run and guarded by nothing
// (the debug request task runs console requests one after another).
#pragma once

#include <cstdint>

enum Enumeration { Ident_1, Ident_2, Ident_3, Ident_4, Ident_5 };

typedef int One_Thirty;
typedef int One_Fifty;
typedef char Capital_Letter;
typedef int Boolean;
typedef char Str_30[31];
typedef int Arr_1_Dim[50];
typedef int Arr_2_Dim[50][50];

struct Rec_Type {
    Rec_Type* Ptr_Comp;
    Enumeration Discr;
    union {
        struct {
            Enumeration Enum_Comp;
            int Int_Comp;
            char Str_Comp[31];
        } var_1;
        struct {
            Enumeration E_Comp_2;
            char Str_2_Comp[31];
        } var_2;
        struct {
            char Ch_1_Comp;
            char Ch_2_Comp;
        } var_3;
    } variant;
};
typedef Rec_Type* Rec_Pointer;

// The benchmark's globals.
extern Rec_Pointer Ptr_Glob;
extern Rec_Pointer Next_Ptr_Glob;
extern int Int_Glob;
extern Boolean Bool_Glob;
extern char Ch_1_Glob;
extern char Ch_2_Glob;
extern Arr_1_Dim Arr_1_Glob;
extern Arr_2_Dim Arr_2_Glob;

// The figures of the last timed run, in time-base ticks and microseconds.
extern uint64_t Begin_Time;
extern uint64_t End_Time;
extern uint64_t User_Time;
extern uint64_t Microseconds;
extern uint64_t Dhrystones_Per_Second;

// The procedures and functions, as the benchmark defines them.
void Proc_1(Rec_Pointer Ptr_Val_Par);
void Proc_2(One_Fifty* Int_Par_Ref);
void Proc_3(Rec_Pointer* Ptr_Ref_Par);
void Proc_4();
void Proc_5();
void Proc_6(Enumeration Enum_Val_Par, Enumeration* Enum_Ref_Par);
void Proc_7(One_Fifty Int_1_Par_Val, One_Fifty Int_2_Par_Val, One_Fifty* Int_Par_Ref);
void Proc_8(Arr_1_Dim Arr_1_Par_Ref, Arr_2_Dim Arr_2_Par_Ref, int Int_1_Par_Val, int Int_2_Par_Val);
Enumeration Func_1(Capital_Letter Ch_1_Par_Val, Capital_Letter Ch_2_Par_Val);
Boolean Func_2(Str_30 Str_1_Par_Ref, Str_30 Str_2_Par_Ref);
Boolean Func_3(Enumeration Enum_Par_Val);

// The main program's locals as the loop leaves them.
struct DhrystoneLocals {
    One_Fifty Int_1_Loc;
    One_Fifty Int_2_Loc;
    One_Fifty Int_3_Loc;
    Enumeration Enum_Loc;
    Str_30 Str_1_Loc;
    Str_30 Str_2_Loc;
};

constexpr int kDhrystoneRuns = 4000000;

// Sets up the globals (fresh records for the run) and the first local string.
void dhrySetUp(DhrystoneLocals& locals);
// Runs the benchmark loop `runs` times after dhrySetUp, untimed.
void dhryRun(int runs, DhrystoneLocals& locals);

// Prints the result lines for a run of `microseconds` (the "too small" lines below 2 seconds) on
// standard output and keeps the rate in Dhrystones_Per_Second.
void dhryReport(uint64_t microseconds);

// One complete timed run of kDhrystoneRuns passes on the calling task, reported on standard output.
// Console command "dhrystone".
void dhrymain();
