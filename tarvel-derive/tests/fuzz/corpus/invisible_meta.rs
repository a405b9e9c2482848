	#[«tarvel(name = "m")»]
#[tarvel(«rename_all = "UPPERCASE"»)]
enum E { A = «1 + 2», «» B }
