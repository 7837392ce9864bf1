// The benchmark's main program and its first five procedures. The rest live in another file, as in
// the published program, so that the calls between the two stay calls.
#include "services/Dhrystone.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#include "util/ConsoleCommand.h"
#include "util/TimeBase.h"
#include "util/Trace.h"

Rec_Pointer Ptr_Glob;
Rec_Pointer Next_Ptr_Glob;
int Int_Glob;
Boolean Bool_Glob;
char Ch_1_Glob;
char Ch_2_Glob;
Arr_1_Dim Arr_1_Glob;
Arr_2_Dim Arr_2_Glob;

uint64_t Begin_Time;
uint64_t End_Time;
uint64_t User_Time;
uint64_t Microseconds;
uint64_t Dhrystones_Per_Second;

namespace {

// The records of the last run; they stay for inspection until the next one.
Rec_Type gRecords[2];

constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kTooSmallSeconds = 2;

}  // namespace

void dhrySetUp(DhrystoneLocals& locals) {
    std::memset(gRecords, 0, sizeof gRecords);
    Next_Ptr_Glob = &gRecords[0];
    Ptr_Glob = &gRecords[1];

    Ptr_Glob->Ptr_Comp = Next_Ptr_Glob;
    Ptr_Glob->Discr = Ident_1;
    Ptr_Glob->variant.var_1.Enum_Comp = Ident_3;
    Ptr_Glob->variant.var_1.Int_Comp = 40;
    std::strcpy(Ptr_Glob->variant.var_1.Str_Comp, "DHRYSTONE PROGRAM, SOME STRING");
    std::strcpy(locals.Str_1_Loc, "DHRYSTONE PROGRAM, 1'ST STRING");

    Arr_2_Glob[8][7] = 10;
}

void dhryRun(int runs, DhrystoneLocals& locals) {
    One_Fifty Int_1_Loc = 0;
    One_Fifty Int_2_Loc = 0;
    One_Fifty Int_3_Loc = 0;
    Enumeration Enum_Loc = Ident_1;
    char* Str_1_Loc = locals.Str_1_Loc;
    char* Str_2_Loc = locals.Str_2_Loc;

    for (int Run_Index = 1; Run_Index <= runs; ++Run_Index) {
        Proc_5();
        Proc_4();
        Int_1_Loc = 2;
        Int_2_Loc = 3;
        std::strcpy(Str_2_Loc, "DHRYSTONE PROGRAM, 2'ND STRING");
        Enum_Loc = Ident_2;
        Bool_Glob = !Func_2(Str_1_Loc, Str_2_Loc);
        while (Int_1_Loc < Int_2_Loc) {
            Int_3_Loc = 5 * Int_1_Loc - Int_2_Loc;
            Proc_7(Int_1_Loc, Int_2_Loc, &Int_3_Loc);
            Int_1_Loc += 1;
        }
        Proc_8(Arr_1_Glob, Arr_2_Glob, Int_1_Loc, Int_3_Loc);
        Proc_1(Ptr_Glob);
        for (char Ch_Index = 'A'; Ch_Index <= Ch_2_Glob; ++Ch_Index) {
            if (Enum_Loc == Func_1(Ch_Index, 'C')) {
                Proc_6(Ident_1, &Enum_Loc);
                std::strcpy(Str_2_Loc, "DHRYSTONE PROGRAM, 3'RD STRING");
                Int_2_Loc = Run_Index;
                Int_Glob = Run_Index;
            }
        }
        Int_2_Loc = Int_2_Loc * Int_1_Loc;
        Int_1_Loc = Int_2_Loc / Int_3_Loc;
        Int_2_Loc = 7 * (Int_2_Loc - Int_3_Loc) - Int_1_Loc;
        Proc_2(&Int_1_Loc);
    }

    locals.Int_1_Loc = Int_1_Loc;
    locals.Int_2_Loc = Int_2_Loc;
    locals.Int_3_Loc = Int_3_Loc;
    locals.Enum_Loc = Enum_Loc;
}

void dhryReport(uint64_t microseconds) {
    Microseconds = microseconds;
    if (microseconds / kMicrosecondsPerSecond < kTooSmallSeconds) {
        std::printf("Measured time (%llu us) too small to obtain meaningful results\n",
                    static_cast<unsigned long long>(microseconds));
        std::printf("Please increase number of runs from %d\n", kDhrystoneRuns);
        std::printf("\n");
        std::fflush(stdout);
        return;
    }
    Dhrystones_Per_Second = static_cast<uint64_t>(kDhrystoneRuns) * kMicrosecondsPerSecond / microseconds;
    std::printf("Register option selected?  NO\n");
    std::printf("Total runtime:                              %llu us\n",
                static_cast<unsigned long long>(microseconds));
    std::printf("Microseconds for one run through Dhrystone: %llu\n",
                static_cast<unsigned long long>(microseconds / kDhrystoneRuns));
    std::printf("Dhrystones per Second:                      %llu\n",
                static_cast<unsigned long long>(Dhrystones_Per_Second));
    std::printf("\n");
    std::fflush(stdout);
}

void dhrymain() {
    DhrystoneLocals locals;
    dhrySetUp(locals);
    std::printf("\n");
    std::printf("Dhrystone Benchmark, Version 2.1 (Language: C)\n");
    std::printf("\n");
    std::printf("Execution starts, %d runs through Dhrystone\n", kDhrystoneRuns);
    std::fflush(stdout);

    Begin_Time = getTimebase();
    dhryRun(kDhrystoneRuns, locals);
    End_Time = getTimebase();

    std::printf("Execution ends\n");
    std::printf("\n");
    User_Time = End_Time - Begin_Time;
    unsigned long long perMicrosecond = timebase_us();
    dhryReport(perMicrosecond != 0 ? User_Time / perMicrosecond : 0);
}

namespace {

int dhrystoneCommandHandler(int, char**, std::ostream&) {
    coutTrace << "Dhrystone command run - please wait while tests execute..." << '\n';
    dhrymain();
    return 0;
}

ConsoleCommand dhrystoneCommand("dhrystone", "Runs the dhrystone cpu benchmark", dhrystoneCommandHandler);

}  // namespace

void Proc_1(Rec_Pointer Ptr_Val_Par) {
    Rec_Pointer Next_Record = Ptr_Val_Par->Ptr_Comp;
    *Ptr_Val_Par->Ptr_Comp = *Ptr_Glob;
    Ptr_Val_Par->variant.var_1.Int_Comp = 5;
    Next_Record->variant.var_1.Int_Comp = Ptr_Val_Par->variant.var_1.Int_Comp;
    Next_Record->Ptr_Comp = Ptr_Val_Par->Ptr_Comp;
    Proc_3(&Next_Record->Ptr_Comp);
    if (Next_Record->Discr == Ident_1) {
        Next_Record->variant.var_1.Int_Comp = 6;
        Proc_6(Ptr_Val_Par->variant.var_1.Enum_Comp, &Next_Record->variant.var_1.Enum_Comp);
        Next_Record->Ptr_Comp = Ptr_Glob->Ptr_Comp;
        Proc_7(Next_Record->variant.var_1.Int_Comp, 10, &Next_Record->variant.var_1.Int_Comp);
    } else {
        *Ptr_Val_Par = *Ptr_Val_Par->Ptr_Comp;
    }
}

void Proc_2(One_Fifty* Int_Par_Ref) {
    One_Fifty Int_Loc = *Int_Par_Ref + 10;
    Enumeration Enum_Loc = Ident_2;
    do {
        if (Ch_1_Glob == 'A') {
            Int_Loc -= 1;
            *Int_Par_Ref = Int_Loc - Int_Glob;
            Enum_Loc = Ident_1;
        }
    } while (Enum_Loc != Ident_1);
}

void Proc_3(Rec_Pointer* Ptr_Ref_Par) {
    if (Ptr_Glob != nullptr) {
        *Ptr_Ref_Par = Ptr_Glob->Ptr_Comp;
    }
    Proc_7(10, Int_Glob, &Ptr_Glob->variant.var_1.Int_Comp);
}

void Proc_4() {
    Boolean Bool_Loc = Ch_1_Glob == 'A';
    Bool_Glob = Bool_Loc | Bool_Glob;
    Ch_2_Glob = 'B';
}

void Proc_5() {
    Ch_1_Glob = 'A';
    Bool_Glob = false;
}
