// Settings on a wrapper's only field are checked like any field's and change nothing.
#[tarvel(transparent)]
struct UserId(#[tarvel(name = "ignored", allow_mismatch)] i32);
