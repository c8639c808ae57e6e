#include <gtest/gtest.h>

#include <string>

#include "calc/syntax/file_prefixes.hpp"

using namespace vantreo::calc;

namespace {

struct PrefixCase {
  const char* typed;
  const char* stored;  // nullptr: the text stays as typed
};

TEST(FilePrefixes, AddsWhatTheFileFormatNeedsAndNothingElse) {
  const PrefixCase cases[] = {
      {"XLOOKUP(1,A1:A1,A1:A1)", "_xlfn.XLOOKUP(1,A1:A1,A1:A1)"},
      {"SUM(A1:A3)*IF(A1,2,3)", nullptr},
      {"FILTER(A1:A3,A1:A3>1)", "_xlfn._xlws.FILTER(A1:A3,A1:A3>1)"},
      {"sort(A1:A3)+sequence(2)", "_xlfn._xlws.sort(A1:A3)+_xlfn.sequence(2)"},
      {"XLOOKUP (1,A1:A2,B1:B2)", "_xlfn.XLOOKUP (1,A1:A2,B1:B2)"},
      // An alias and its name are told apart: only the newer spelling is prefixed.
      {"STDEV(A1:A3)+STDEV.S(A1:A3)+STDEV.P(A1:A3)+STDEVP(A1:A3)",
       "STDEV(A1:A3)+_xlfn.STDEV.S(A1:A3)+_xlfn.STDEV.P(A1:A3)+STDEVP(A1:A3)"},
      {"CONCATENATE(\"a\",CONCAT(\"b\"),COVAR(A1:A2,B1:B2),COVARIANCE.P(A1:A2,B1:B2))",
       "CONCATENATE(\"a\",_xlfn.CONCAT(\"b\"),COVAR(A1:A2,B1:B2),_xlfn.COVARIANCE.P(A1:A2,B1:B2))"},
      {"IFS(A1>1,MAXIFS(A1:A3,B1:B3,\">0\"),TRUE,DAYS(A2,A1))",
       "_xlfn.IFS(A1>1,_xlfn.MAXIFS(A1:A3,B1:B3,\">0\"),TRUE,_xlfn.DAYS(A2,A1))"},
      // Prefixes already there are kept; a missing "_xlws." goes after "_xlfn.".
      {"_xlfn.XLOOKUP(1,A1:A2,B1:B2)+_XLFN.XMATCH(1,A1:A2)", nullptr},
      {"_xlfn._xlws.SORT(A1:A3)", nullptr},
      {"_xlfn.FILTER(A1:A3,B1:B3)", "_xlfn._xlws.FILTER(A1:A3,B1:B3)"},
      {"_xlfn.SUM(A1)+_xlws.SORT(A1:A2)+MYFN(1)", nullptr},
      // Strings, sheet names, defined names and table columns stay byte for byte.
      {"\"XLOOKUP(1)\"&TEXTJOIN(\",\",TRUE,\"LET(x,1,x)\")", "\"XLOOKUP(1)\"&_xlfn.TEXTJOIN(\",\",TRUE,\"LET(x,1,x)\")"},
      {"'IFS(1'!A1+XOR!B2+SEQUENCE+Table1[SORT]+IFS(A1,1)", "'IFS(1'!A1+XOR!B2+SEQUENCE+Table1[SORT]+_xlfn.IFS(A1,1)"},
      // LET and LAMBDA names, their uses in scope, and nowhere else.
      {"LET(x,2,x*3)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*3)"},
      {"LET(x,1,y,x+1,x*y)", "_xlfn.LET(_xlpm.x,1,_xlpm.y,_xlpm.x+1,_xlpm.x*_xlpm.y)"},
      {"let( x , 2 , x * 3 )", "_xlfn.let( _xlpm.x , 2 , _xlpm.x * 3 )"},
      {"LET(a,{1,2;3,4},b,SUM(a),b)", "_xlfn.LET(_xlpm.a,{1,2;3,4},_xlpm.b,SUM(_xlpm.a),_xlpm.b)"},
      {"LET(x,1,x)+x", "_xlfn.LET(_xlpm.x,1,_xlpm.x)+x"},
      {"MAP(A1:A3,LAMBDA(v,v*10))", "_xlfn.MAP(A1:A3,_xlfn.LAMBDA(_xlpm.v,_xlpm.v*10))"},
      // A call keeps its function's name, whatever the bound names.
      {"LET(f,LAMBDA(a,a*2),f(3))", "_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.a,_xlpm.a*2),f(3))"},
      {"LET(n,5,n+N(1))", "_xlfn.LET(_xlpm.n,5,_xlpm.n+N(1))"},
      {"MAP({1},LAMBDA(len,LEN(len)))", "_xlfn.MAP({1},_xlfn.LAMBDA(_xlpm.len,LEN(_xlpm.len)))"},
      // A this-row reference takes its file form.
      {"T[@Qty]*2", "T[[#This Row],[Qty]]*2"},
      {"SUM(T[@[Unit Price]:[Qty]])+T[#This Row]", "SUM(T[[#This Row],[Unit Price]:[Qty]])+T[#This Row]"},
      {"\"@\"&T[[#This Row],[Qty]]", nullptr},
      {"_xlfn.LET(_xlpm.x,2,x*3)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*3)"},
      {"LET(x,1,\"x\"&Sheet1!x)", "_xlfn.LET(_xlpm.x,1,\"x\"&Sheet1!x)"},
      // What does not parse is left alone, byte for byte.
      {"XLOOKUP(\"", nullptr},
      {",XOR(0,1)", nullptr},
      {"XOR(0,1)+", nullptr},
      {"LET(x,1,x", nullptr},
      {"LAMBDA(a,b,a+b)(1,2)", nullptr},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = with_file_prefixes(c.typed);
    if (!c.stored) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.stored);
    // Prefixing what is stored adds nothing more.
    const auto again = with_file_prefixes(*got);
    EXPECT_FALSE(again) << *again;
  }
}

}  // namespace
