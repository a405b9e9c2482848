// Settings on a domain's only field are checked like any field's and change nothing; the domain's
// name comes from the item alone.
#[tarvel(name = "posint")]
pub struct PosInt(#[tarvel(name = "ignored", transparent)] pub i32);
